#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Logging/ILogger.h"
#include "core/Probes/DapAccess/CMSISDAPProtocol.h"
#include "core/Probes/DapAccess/CMSISDAPVersion.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Probes/DapAccess/DelayResult.h"
#include "core/Probes/DapAccess/Interfaces/DapInterface.h"

namespace ostrella {

// One CMSIS-DAP probe: enumeration, open and identification, clock, connect, and the
// debug-port and access-port register transfers of the layers above, batched through a
// deferred transfer queue with one packet in flight.
//
// Every operation that touches the probe runs under ProbeLock(), a re-entrant lock; a caller
// that needs several operations to stay together (the debug port selecting an access port)
// takes it too.
class DapAccessCmsisDap : public DAPAccessIntf {
 public:
  // One DAP_Transfer or DAP_TransferBlock packet under construction. It takes transfer
  // requests until full, keeps the block form while every request is the same, encodes
  // itself and decodes the probe's reply into the bytes of the words read.
  class Command {
   public:
    explicit Command(int32_t packet_size);

    int32_t Uid() const { return uid_; }
    bool IsEmpty() const { return requests_.empty(); }
    // How many of `count` transfers of this request fit now (0 or more).
    int32_t GetRequestSpace(int32_t count, uint8_t request, int32_t dap_index) const;
    // Appends `count` transfers; `data` holds one word per transfer for a write, none for a read.
    void Add(int32_t count, uint8_t request, std::optional<std::vector<uint32_t>> data,
             int32_t dap_index);
    // True when no further read or no further write fits.
    bool GetFull() const;
    // The request bytes (only the bytes used, not a full packet); after this nothing is added.
    std::vector<uint8_t> EncodeData();
    // The bytes of the words read, four per read transfer; the ACK's failure is raised.
    std::vector<uint8_t> DecodeData(const std::vector<uint8_t>& reply) const;

   private:
    struct Request {
      std::optional<std::vector<uint32_t>> data;
      int32_t count;
      uint8_t request;
    };

    int32_t FreeSlots(bool block, bool read) const;
    std::vector<uint8_t> EncodeTransfer() const;
    std::vector<uint8_t> EncodeTransferBlock() const;

    int32_t uid_;
    int32_t packet_size_;
    int32_t read_count_ = 0;
    int32_t write_count_ = 0;
    int32_t dap_index_ = -1;
    bool block_allowed_ = true;
    std::optional<uint8_t> block_request_;
    bool data_encoded_ = false;
    std::vector<Request> requests_;
  };

  // One queued read of one or more words. Its words may arrive spread over several replies;
  // GetResult pumps the owner's queue until they are all there. The owner must outlive it.
  class Transfer {
   public:
    Transfer(DapAccessCmsisDap& owner, int32_t count);

    int32_t ByteSize() const { return byte_size_; }
    void AddResponse(std::span<const uint8_t> bytes);
    // The failure that aborted the queue; GetResult raises this same exception.
    void AddError(std::exception_ptr error);
    std::vector<uint32_t> GetResult();

   private:
    DapAccessCmsisDap& owner_;
    int32_t byte_size_;
    std::optional<std::vector<uint32_t>> result_;
    std::exception_ptr error_;
  };

  // Every attached CMSIS-DAP probe, bulk-endpoint ones first; a probe that cannot be
  // constructed is reported on the console and skipped.
  static std::vector<std::unique_ptr<DapAccessCmsisDap>> GetConnectedDevices();
  // Whether `failure` is one of the link to the probe (the USB transport failed or timed out,
  // a reply answered another command, or the probe refused a command) rather than the target's
  // answer to a transfer. After such a failure no later exchange can be trusted to answer its
  // own command, so it must end what is under way instead of being taken for an empty or faulty
  // register.
  static bool IsLinkFailure(const std::exception& failure);
  // The transports of every attached probe, bulk-endpoint ones first.
  static std::vector<std::unique_ptr<DapInterface>> GetInterfaces();
  // Writes the "hid N usb M" console line and returns the bulk transports before the HID ones.
  static std::vector<std::unique_ptr<DapInterface>> OrderInterfaces(
      std::vector<std::unique_ptr<DapInterface>> hid,
      std::vector<std::unique_ptr<DapInterface>> bulk);
  static std::vector<std::unique_ptr<DapAccessCmsisDap>> DevicesFor(
      std::vector<std::unique_ptr<DapInterface>> interfaces);

  // Nothing is sent to the probe here. A missing transport is refused by Open.
  DapAccessCmsisDap(std::optional<std::string> unique_id, std::unique_ptr<DapInterface> transport);
  ~DapAccessCmsisDap() override;
  DapAccessCmsisDap(const DapAccessCmsisDap&) = delete;
  DapAccessCmsisDap& operator=(const DapAccessCmsisDap&) = delete;

  DapInterface* Interface() const { return interface_.get(); }
  std::recursive_mutex& ProbeLock() { return probe_lock_; }

  // The first open identifies the probe; a later one only resets the queue.
  void Open() override;
  void Close() override;
  void SetClock(int32_t frequency_hz) override;
  std::optional<int32_t> GetSwjMode() const override { return port_; }
  // Sends every queued transfer and reads every reply.
  void Flush() override;

  std::optional<std::string> Identify(ID id);
  // The answer as a number; 0 when there is none or it is not a number.
  int32_t IdentityNumber(ID id);
  void Connect(int32_t port);
  void ConfigureSwd(uint8_t turnaround, bool always_data_phase);
  void ConfigureJtag(const std::optional<std::vector<uint8_t>>& ir_lengths);
  void SwjSequence(int32_t bit_count, int64_t data);

  bool IsOpen() const { return is_open_; }
  int32_t ClockHz() const { return clock_hz_; }
  const CMSISDAPVersion::Version& ProtocolVersion() const { return protocol_version_; }
  const std::string& FirmwareVersion() const { return firmware_version_; }
  std::optional<int32_t> PacketCount() const { return packet_count_; }
  std::optional<int32_t> PacketSize() const { return packet_size_; }
  bool SwoSupported() const { return swo_supported_; }

  // Register access. Writes are queued; a read with `now` is done before it returns,
  // otherwise when its Value() is asked for. Debug-port addresses are 0x0, 0x4, 0x8 or 0xC;
  // of an access-port address only bits 2 and 3 reach the probe.
  void WriteDP(uint32_t address, uint32_t value);
  void WriteAP(uint32_t address, uint32_t value);
  DelayResult<uint32_t> ReadDP(uint32_t address, bool now);
  DelayResult<uint32_t> ReadAP(uint32_t address, bool now);
  void WriteApMultiple(uint32_t address, const std::vector<uint32_t>& words);
  DelayResult<std::vector<uint32_t>> ReadApMultiple(uint32_t address, int32_t count, bool now);
  void WriteReg(REG reg, uint32_t value, int32_t dap_index);
  DelayResult<uint32_t> ReadReg(REG reg, int32_t dap_index, bool now);
  void RegWriteRepeat(int32_t count, REG reg, const std::vector<uint32_t>& words,
                      int32_t dap_index);
  DelayResult<std::vector<uint32_t>> RegReadRepeat(int32_t count, REG reg, int32_t dap_index,
                                                   bool now);
  // Queues `count` transfers of one request; returns the Transfer of a read, none for a write.
  std::shared_ptr<Transfer> Write(int32_t dap_index, int32_t count, uint8_t request,
                                  std::span<const uint32_t> words);

  // The state of the queue between operations.
  size_t PendingTransferCount() const { return pending_transfers_.size(); }
  size_t UnreadPacketCount() const { return sent_commands_.size(); }
  bool CurrentCommandIsEmpty() const { return current_command_->IsEmpty(); }
  // Grows each time the queue is reset (every abort, every open). Writes queued before a
  // reset may never have reached the target, so the layers above compare it to tell whether
  // what they cached of the chip's registers still holds.
  uint64_t QueueResetCount() const { return queue_reset_count_; }

 private:
  void FirstOpen();
  void ReadProtocolVersion();
  void SwoDisable();
  CMSISDAPProtocol& Protocol();
  REG RegisterFor(int apndp, uint32_t address) const;

  void SendPacket();
  void ReadPacket();
  void AbortAllTransfers(std::exception_ptr failure, const std::exception& cause);
  void InitDeferredBuffers();

  std::unique_ptr<DapInterface> interface_;
  std::optional<std::string> unique_id_;
  std::string vendor_name_;
  std::string product_name_;
  int32_t vid_ = 0;
  int32_t pid_ = 0;
  std::shared_ptr<ILogger> logger_;
  std::unique_ptr<CMSISDAPProtocol> protocol_;
  std::recursive_mutex probe_lock_;
  std::map<ID, std::optional<std::string>> info_cache_;

  int32_t clock_hz_ = 1000000;
  CMSISDAPVersion::Version protocol_version_ = CMSISDAPVersion::V1_0_0;
  std::string firmware_version_;
  std::optional<int32_t> packet_count_;
  std::optional<int32_t> packet_size_;
  int32_t capabilities_ = 0;
  bool swo_supported_ = false;
  // Learned with the capabilities for SWO capture, which nothing in the tool does yet.
  int32_t swo_buffer_size_ = 0;
  std::optional<int32_t> port_;
  bool is_open_ = false;
  bool opened_before_ = false;

  std::deque<std::shared_ptr<Transfer>> pending_transfers_;
  std::unique_ptr<Command> current_command_;
  std::deque<std::unique_ptr<Command>> sent_commands_;
  std::vector<uint8_t> response_buffer_;
  uint64_t queue_reset_count_ = 0;
};

}  // namespace ostrella
