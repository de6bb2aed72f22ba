#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/DapInterface.h"
#include "tests/common/VirtualClock.h"
#include "tests/sim/ChipPresets.h"
#include "tests/sim/DapProcessor.h"
#include "tests/sim/PacketEndpoint.h"
#include "tests/sim/SimChip.h"

namespace ostrella::sim {

enum class ProbeFlavour {
  Hid,   // CMSIS-DAP v1: HID reports, replies padded to the report size; USB full speed
  Bulk,  // CMSIS-DAP v2: bulk endpoints, exact lengths; USB high speed
};

struct ProbeConfig {
  ProbeFlavour flavour = ProbeFlavour::Hid;
  DapProcessor::Config dap;
  // One packet out and its reply back, as USB schedules them.
  std::chrono::nanoseconds round_trip{1'000'000};
  int32_t vid = 0x0D28;
  int32_t pid = 0x0204;
  // A HID reply fills its report with whatever the firmware's buffer held after the reply:
  // non-zero bytes from this seed, the same on every run.
  uint32_t report_fill_seed = 0x0DA9F111;

  // The usual probe of each flavour: HID 64-byte reports, 4 packets, 1 ms round trips; bulk
  // 512-byte packets, 8 packets, 125 us round trips.
  static ProbeConfig For(ProbeFlavour flavour);
};

// Damage done to a reply on its way back.
struct ReplyFault {
  enum class Kind {
    WrongCommand,  // the first byte names another command
    WrongCount,    // the transfer count byte (byte 1) is one less
    Truncate,      // only the first `length` bytes arrive
    Garble,        // every byte after the command byte is inverted
  };
  Kind kind = Kind::WrongCommand;
  // Which reply: the Nth command packet executed (from 1), or the next reply to `command`.
  std::optional<uint64_t> packet_index;
  std::optional<uint8_t> command;
  size_t length = 1;
};

struct ProbeCounters {
  uint64_t packets_written = 0;
  uint64_t packets_read = 0;
  uint64_t bytes_written = 0;
  uint64_t bytes_read = 0;
  uint64_t transfers = 0;       // SWD transfers, WAIT retries included
  uint64_t refused_writes = 0;  // packets sent while the probe's buffers were full
  std::chrono::nanoseconds modelled_time{0};
};

// A CMSIS-DAP probe wired to a simulated chip: the device end of the USB link. Each exchange
// moves the process's virtual clock by its modelled cost and lets the chip run up to it.
//
//   SimulatedProbe probe(Preset::Stm32F103Rc, ProbeFlavour::Bulk);
//   auto dap = probe.CreateDapInterface();
//   probe.Chip().Flash().Flash().ReadFlash(kFlashBase, 1024);  // the cells, for assertions
class SimulatedProbe final : public PacketEndpoint {
 public:
  SimulatedProbe(Preset preset, ProbeFlavour flavour, VirtualClock& clock = TestClock());
  SimulatedProbe(ChipConfig chip, ProbeConfig probe, VirtualClock& clock = TestClock());
  ~SimulatedProbe() override;

  LinkResult Write(std::span<const uint8_t> packet) override;
  LinkResult Read(std::vector<uint8_t>& reply) override;
  LinkResult ReadWithin(std::vector<uint8_t>& reply, std::chrono::milliseconds timeout) override;
  // A reply reaches a polling host half a round trip after the probe has it ready, and no
  // sooner than a round trip (the polling interval) after the reply before it.
  LinkResult TakeArrived(std::vector<uint8_t>& reply) override;

  // A DapInterface over this probe for tests that skip the USB layer; it must not outlive it.
  std::unique_ptr<DapInterface> CreateDapInterface();

  SimChip& Chip() { return *chip_; }
  DapProcessor& Processor() { return *processor_; }
  const ProbeConfig& Config() const { return config_; }
  ProbeCounters Counters() const;
  void ResetCounters();
  size_t PendingReplies() const { return replies_.size(); }
  size_t QueuedPackets() const { return queued_.size(); }

  // Link faults: the next writes or reads fail with `result` (`times` times).
  void FailWrites(LinkResult result, int times = 1);
  void FailReads(LinkResult result, int times = 1);
  // The next command is executed but its reply never arrives (the host's read times out).
  void DropNextReply() { drop_replies_ += 1; }
  // The next command's reply comes `delay` later than it would: the probe is still busy with
  // that command, and the commands after it wait behind it. A read that gives up before the
  // reply is there leaves it queued for the next read.
  void HoldNextReply(Clock::Duration delay) { hold_next_reply_ = delay; }
  // The probe disappears from the bus; every access fails until it is plugged back.
  void Unplug() { unplugged_ = true; }
  void Plug();
  void CorruptReply(const ReplyFault& fault) { reply_faults_.push_back(fault); }

 private:
  struct Pending {
    std::vector<uint8_t> bytes;
    Clock::TimePoint ready;
  };

  void Damage(std::vector<uint8_t>& reply, uint8_t command);
  // Hands the oldest reply over to the host.
  void TakeNext(std::vector<uint8_t>& reply);
  // Executes one packet, starting when the probe is free, and keeps its reply.
  void Execute(std::span<const uint8_t> packet);
  void FillReport(std::vector<uint8_t>& reply);

  ProbeConfig config_;
  VirtualClock& clock_;
  std::unique_ptr<SimChip> chip_;
  std::unique_ptr<DapProcessor> processor_;
  std::deque<Pending> replies_;
  // DAP_QueueCommands packets held back until a packet of another command comes.
  std::deque<std::vector<uint8_t>> queued_;
  std::vector<uint8_t> scratch_;
  Clock::TimePoint busy_until_{};
  // When the last reply taken reached the host.
  Clock::TimePoint last_arrival_{};
  Clock::TimePoint packet_start_{};
  uint32_t fill_state_;
  ProbeCounters counters_;
  uint64_t transfers_at_reset_ = 0;
  uint64_t packets_executed_ = 0;

  LinkResult write_failure_ = LinkResult::Ok;
  int write_failures_ = 0;
  LinkResult read_failure_ = LinkResult::Ok;
  int read_failures_ = 0;
  int drop_replies_ = 0;
  Clock::Duration hold_next_reply_{0};
  bool unplugged_ = false;
  std::vector<ReplyFault> reply_faults_;
};

}  // namespace ostrella::sim
