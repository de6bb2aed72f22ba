/*
 * Plays the device end of a CMSIS-DAP link on a virtual clock. Write charges half a round trip and
 * either holds a DAP_QueueCommands packet in queued_, or runs the queue and then the packet
 * through Execute. Execute starts each packet when the probe is free, lets the SimChip catch up,
 * and keeps the DapProcessor's reply with the time it is ready. Read and TakeArrived hand replies
 * out oldest first. Fault settings made by the test are used up as these calls pass them.
 */
#include "tests/sim/SimulatedProbe.h"

#include <algorithm>
#include <utility>

#include "tests/sim/SimDapInterface.h"

namespace ostrella::sim {

ProbeConfig ProbeConfig::For(ProbeFlavour flavour) {
  ProbeConfig config;
  config.flavour = flavour;
  if (flavour == ProbeFlavour::Bulk) {
    config.dap.packet_size = 512;
    config.dap.packet_count = 8;
    config.round_trip = std::chrono::microseconds(125);
  } else {
    config.dap.packet_size = 64;
    config.dap.packet_count = 4;
    config.round_trip = std::chrono::milliseconds(1);
  }
  return config;
}

SimulatedProbe::SimulatedProbe(Preset preset, ProbeFlavour flavour, VirtualClock& clock)
    : SimulatedProbe(PresetConfig(preset), ProbeConfig::For(flavour), clock) {}

// A seed of 0 becomes 1, because xorshift32 started from zero stays zero and FillReport would then
// never find a byte to keep.
SimulatedProbe::SimulatedProbe(ChipConfig chip, ProbeConfig probe, VirtualClock& clock)
    : config_(std::move(probe)),
      clock_(clock),
      chip_(std::make_unique<SimChip>(std::move(chip), clock)),
      busy_until_(clock.Now()),
      fill_state_(config_.report_fill_seed == 0 ? 1 : config_.report_fill_seed) {
  SimChip* chip_ptr = chip_.get();
  // During a packet the processor reports elapsed time, and the chip runs up to packet_start_ plus
  // that time, so delays inside a packet reach the target; Execute sets packet_start_ before
  // running the processor.
  processor_ = std::make_unique<DapProcessor>(
      config_.dap, chip_->Dp(),
      DapProcessor::ResetLine{[chip_ptr](bool asserted) { chip_ptr->SetResetPin(asserted); },
                              [chip_ptr] { return chip_ptr->ResetPinAsserted(); }},
      [this](std::chrono::nanoseconds since_start) {
        chip_->CatchUp(packet_start_ + since_start);
      });
  scratch_.reserve(config_.dap.packet_size);
}

SimulatedProbe::~SimulatedProbe() = default;

std::unique_ptr<DapInterface> SimulatedProbe::CreateDapInterface() {
  return std::make_unique<SimDapInterface>(*this, config_.flavour == ProbeFlavour::Bulk,
                                           config_.vid, config_.pid, config_.dap.vendor,
                                           config_.dap.product, clock_);
}

void SimulatedProbe::FailWrites(LinkResult result, int times) {
  write_failure_ = result;
  write_failures_ = times;
}

void SimulatedProbe::FailReads(LinkResult result, int times) {
  read_failure_ = result;
  read_failures_ = times;
}

void SimulatedProbe::Plug() {
  unplugged_ = false;
  replies_.clear();
}

LinkResult SimulatedProbe::Write(std::span<const uint8_t> packet) {
  if (unplugged_) return LinkResult::Disconnected;
  if (write_failures_ > 0) {
    --write_failures_;
    return write_failure_;
  }
  const DapProcessor::Config& dap = processor_->Settings();
  if (packet.size() > dap.packet_size) return LinkResult::IoError;
  // For example, with HID's 4 buffers, 3 unread replies and 1 queued packet make a fifth write
  // fail, and the clock does not move.
  if (replies_.size() + queued_.size() >= dap.packet_count) {
    // Every command buffer holds a packet whose reply nobody fetched, or a queued one: the
    // probe NAKs.
    ++counters_.refused_writes;
    return LinkResult::Timeout;
  }
  // The other half is charged on Read: 500 us each way for HID's 1 ms, and 62.5 us each way for
  // bulk's 125 us.
  const auto half_trip = config_.round_trip / 2;
  clock_.Advance(half_trip);
  counters_.modelled_time += half_trip;
  ++counters_.packets_written;
  counters_.bytes_written += packet.size();

  // A zero-length packet carries no command, and the firmware answers nothing.
  if (packet.empty()) return LinkResult::Ok;
  constexpr uint8_t kQueueCommands = 0x7E;
  // A queued packet gets no reply yet, but it still holds a buffer in the check above.
  if (packet[0] == kQueueCommands) {
    queued_.emplace_back(packet.begin(), packet.end());
    return LinkResult::Ok;
  }
  // A packet of another command runs the queue, each packet with its own reply, then itself.
  while (!queued_.empty()) {
    Execute(queued_.front());
    queued_.pop_front();
  }
  Execute(packet);
  return LinkResult::Ok;
}

void SimulatedProbe::Execute(std::span<const uint8_t> packet) {
  // The probe works through its buffers in order: this command starts when the last is done,
  // and the chip keeps pace with it as it goes.
  packet_start_ = std::max(clock_.Now(), busy_until_);
  chip_->CatchUp(packet_start_);
  const bool has_reply = processor_->Execute(packet, scratch_);
  // The hold is added once and then reset; because busy_until_ grows with it, later commands wait
  // too. For example, a packet starting at 10 ms that lasts 256 us with a 2 ms hold is ready at
  // 12.256 ms.
  busy_until_ = packet_start_ + processor_->LastDuration() + std::exchange(hold_next_reply_, {});
  counters_.modelled_time += processor_->LastDuration();
  ++packets_executed_;
  if (!has_reply) return;
  if (drop_replies_ > 0) {
    --drop_replies_;
    return;
  }
  Pending pending{scratch_, busy_until_};
  // Damage comes before FillReport, so a truncated HID reply is padded back to a full report.
  Damage(pending.bytes, packet[0]);
  if (config_.flavour == ProbeFlavour::Hid) FillReport(pending.bytes);
  replies_.push_back(std::move(pending));
}

void SimulatedProbe::FillReport(std::vector<uint8_t>& reply) {
  const size_t report = processor_->Settings().packet_size;
  while (reply.size() < report) {
    // xorshift32: cheap, reproducible, and never zero; a zero byte is skipped.
    fill_state_ ^= fill_state_ << 13;
    fill_state_ ^= fill_state_ >> 17;
    fill_state_ ^= fill_state_ << 5;
    const auto byte = static_cast<uint8_t>(fill_state_);
    if (byte != 0) reply.push_back(byte);
  }
}

LinkResult SimulatedProbe::Read(std::vector<uint8_t>& reply) {
  if (unplugged_) return LinkResult::Disconnected;
  if (read_failures_ > 0) {
    --read_failures_;
    return read_failure_;
  }
  // An empty queue returns without moving the clock; the caller decides what a time-out costs.
  if (replies_.empty()) return LinkResult::Timeout;
  const Clock::TimePoint now = clock_.Now();
  const auto half_trip = config_.round_trip / 2;
  const Clock::TimePoint ready = replies_.front().ready;
  // The clock jumps to when the reply is ready, then half a trip on: a HID reply ready 300 us
  // ahead costs 800 us, though modelled_time gains only 500 us.
  const auto wait = ready > now ? ready - now : Clock::Duration(0);
  clock_.Advance(wait + half_trip);
  counters_.modelled_time += half_trip;
  last_arrival_ = clock_.Now();
  TakeNext(reply);
  return LinkResult::Ok;
}

LinkResult SimulatedProbe::TakeArrived(std::vector<uint8_t>& reply) {
  // Unlike Read, this never moves the clock, and an unplugged probe looks like a time-out.
  if (unplugged_ || replies_.empty()) return LinkResult::Timeout;
  // A poll takes one reply; the next comes with the next poll, a round trip later.
  const Clock::TimePoint arrival =
      std::max(replies_.front().ready + config_.round_trip / 2, last_arrival_ + config_.round_trip);
  // For example, on HID with a reply ready at 2 ms and the last arrival at 1.2 ms, arrival is 2.5
  // ms, so a poll at 2.4 ms leaves the reply queued.
  if (arrival > clock_.Now()) return LinkResult::Timeout;
  last_arrival_ = arrival;
  TakeNext(reply);
  return LinkResult::Ok;
}

void SimulatedProbe::TakeNext(std::vector<uint8_t>& reply) {
  reply = std::move(replies_.front().bytes);
  replies_.pop_front();
  ++counters_.packets_read;
  counters_.bytes_read += reply.size();
  chip_->Synchronize();
}

LinkResult SimulatedProbe::ReadWithin(std::vector<uint8_t>& reply,
                                      std::chrono::milliseconds timeout) {
  // Only a reply that is ready later than now plus timeout is refused here, leaving it queued and
  // the clock unmoved; every other case goes to Read and gets its own result.
  const bool late = !unplugged_ && read_failures_ == 0 && !replies_.empty() &&
                    replies_.front().ready > clock_.Now() + timeout;
  if (late) return LinkResult::Timeout;
  return Read(reply);
}

void SimulatedProbe::Damage(std::vector<uint8_t>& reply, uint8_t command) {
  for (auto it = reply_faults_.begin(); it != reply_faults_.end(); ++it) {
    // packet_index wins when both are set; packets_executed_ already counts this packet, so index
    // 1 is the first packet.
    const bool hit = it->packet_index ? *it->packet_index == packets_executed_
                                      : it->command && *it->command == command;
    if (!hit) continue;
    switch (it->kind) {
      case ReplyFault::Kind::WrongCommand:
        if (!reply.empty()) reply[0] = static_cast<uint8_t>(reply[0] ^ 0x80);
        break;
      case ReplyFault::Kind::WrongCount:
        if (reply.size() > 1) reply[1] = static_cast<uint8_t>(reply[1] - 1);
        break;
      case ReplyFault::Kind::Truncate:
        reply.resize(std::min(reply.size(), it->length));
        break;
      case ReplyFault::Kind::Garble:
        for (size_t i = 1; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(~reply[i]);
        break;
    }
    // Only the first matching fault applies, and it is then spent.
    reply_faults_.erase(it);
    return;
  }
}

ProbeCounters SimulatedProbe::Counters() const {
  ProbeCounters counters = counters_;
  // The processor's total is never reset, so transfers are counted from the snapshot that
  // ResetCounters takes.
  counters.transfers = processor_->Transfers() - transfers_at_reset_;
  return counters;
}

void SimulatedProbe::ResetCounters() {
  counters_ = ProbeCounters{};
  transfers_at_reset_ = processor_->Transfers();
}

}  // namespace ostrella::sim
