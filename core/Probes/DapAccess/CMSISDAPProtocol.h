#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Probes/DapAccess/Interfaces/DapInterface.h"

namespace ostrella {

// Marks the failure raised for a reply that answers another command than the one sent (or
// cannot be the reply to it). The probe is then a reply ahead or behind: the failure is one of
// the link (DapAccessCmsisDap::IsLinkFailure), and the transport refuses every exchange until it
// is opened again.
class StrayReply {
 public:
  virtual ~StrayReply() = default;
};

// The command layer's own failure for a wrong reply (`Failure`, with its text and type, so that
// it is caught and reported as that), marked as a stray reply.
template <typename Failure>
class StrayReplyError final : public Failure, public StrayReply {
 public:
  explicit StrayReplyError(std::string message) : Failure(std::move(message)) {}
};

// Encodes and decodes the CMSIS-DAP commands other than the register transfers. Every
// operation is one request written and one reply read on the transport; it holds no lock
// and knows nothing of queued transfers, so the caller must have emptied its queue.
class CMSISDAPProtocol {
 public:
  // The transport must outlive this object.
  explicit CMSISDAPProtocol(DapInterface& transport);

  // DAP_Info: decimal text for the integer identifiers, the string for the others, none for
  // an empty string answer. Every probe has DAP_Info and answers each identifier within the
  // lengths the protocol allows, so DAP_Invalid or an impossible length is a reply to another
  // command, as a reply with another command byte is.
  std::optional<std::string> DapInfo(DAPAccessIntf::ID id);
  // DAP_Connect: the port the probe connected (1 SWD, 2 JTAG).
  int32_t Connect(int32_t port);
  void TransferConfigure(int32_t idle_cycles, int32_t wait_retries, int32_t match_retries);
  void SetSwjClock(int32_t clock_hz);
  // Sends bit_count bits of data, least significant first; bit_count must be 0..256.
  void SwjSequence(int32_t bit_count, int64_t data);
  // turnaround must be 1..4 clock cycles.
  void SwdConfigure(uint8_t turnaround, bool always_data_phase);
  // None means one device with an IR length of 4. Returns the reply after the status byte.
  std::vector<uint8_t> JtagConfigure(const std::optional<std::vector<uint8_t>>& ir_lengths);
  void SwoTransport(int32_t transport);
  void SwoMode(int32_t mode);

 private:
  // Whether a probe may lack the command. DAP_Invalid is then its refusal, in step; for a
  // command that every probe has it can only be the reply to another command.
  enum class Support { Optional, Mandatory };

  // Writes the request and reads its reply, which must echo the request's command byte; `name`
  // is the command as the failure names it. A reply to another command leaves the transport
  // out of step.
  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& request, const char* name,
                                Support support);
  // Exchange of a command a probe may lack, then the reply's status byte must report success.
  std::vector<uint8_t> ExchangeChecked(const std::vector<uint8_t>& request, const char* name);
  // The reply just read cannot answer the command sent: leaves the transport out of step and
  // raises the command layer's DeviceError with `text`, marked as a stray reply.
  [[noreturn]] void OutOfStep(std::string text);

  DapInterface& transport_;
};

}  // namespace ostrella
