#include "tests/sim/DapProcessor.h"

#include <algorithm>
#include <cctype>

namespace ostrella::sim {

namespace {
constexpr uint8_t kInfo = 0x00;
constexpr uint8_t kHostStatus = 0x01;
constexpr uint8_t kConnect = 0x02;
constexpr uint8_t kDisconnect = 0x03;
constexpr uint8_t kTransferConfigure = 0x04;
constexpr uint8_t kTransfer = 0x05;
constexpr uint8_t kTransferBlock = 0x06;
constexpr uint8_t kTransferAbort = 0x07;
constexpr uint8_t kWriteAbort = 0x08;
constexpr uint8_t kDelay = 0x09;
constexpr uint8_t kResetTarget = 0x0A;
constexpr uint8_t kSwjPins = 0x10;
constexpr uint8_t kSwjClock = 0x11;
constexpr uint8_t kSwjSequence = 0x12;
constexpr uint8_t kSwdConfigure = 0x13;
constexpr uint8_t kJtagSequence = 0x14;
constexpr uint8_t kJtagConfigure = 0x15;
constexpr uint8_t kJtagIdcode = 0x16;
constexpr uint8_t kSwoTransport = 0x17;
constexpr uint8_t kSwoExtendedStatus = 0x1E;
constexpr uint8_t kSwdSequence = 0x1D;
constexpr uint8_t kQueueCommands = 0x7E;
constexpr uint8_t kExecuteCommands = 0x7F;
constexpr uint8_t kInvalid = 0xFF;

constexpr uint8_t kOk = 0x00;
constexpr uint8_t kError = 0xFF;

// DAP_Transfer request bits.
constexpr uint8_t kApNDp = 0x01;
constexpr uint8_t kRnW = 0x02;
constexpr uint8_t kMatchValue = 0x10;
constexpr uint8_t kMatchMask = 0x20;
constexpr uint8_t kRdBuff = 0x0C | kRnW;  // DP RDBUFF read
constexpr uint8_t kMismatch = 0x10;

constexpr uint8_t kCapSwd = 0x01;
constexpr uint8_t kCapJtag = 0x02;
constexpr uint8_t kCapSwoUart = 0x04;
constexpr uint8_t kCapSwoManchester = 0x08;

// DAP_SWJ_Pins bits.
constexpr uint8_t kPinSwclk = 0x01;
constexpr uint8_t kPinSwdio = 0x02;
constexpr uint8_t kPinTdi = 0x04;
constexpr uint8_t kPinTdo = 0x08;
constexpr uint8_t kPinNTrst = 0x20;
constexpr uint8_t kPinNReset = 0x80;
constexpr uint8_t kPins = kPinSwclk | kPinSwdio | kPinTdi | kPinTdo | kPinNTrst | kPinNReset;
// The firmware waits at most this long for the pins (DAP_SWJ_Pins).
constexpr uint32_t kMaxPinWaitUs = 3'000'000;

// DAP_HostStatus types: the connect and the running indicator.
constexpr uint8_t kHostStatusRunning = 1;

constexpr uint64_t kNsPerSecond = 1'000'000'000;

void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value);
  Put16(out, value >> 16);
}

// Input bits captured from a line that reads high: LSB first, so the bits of a last, partial
// byte sit at its bottom with the rest clear.
void PutHighInput(std::vector<uint8_t>& out, unsigned cycles) {
  out.insert(out.end(), cycles / 8, 0xFF);
  if (cycles % 8 != 0) out.push_back(static_cast<uint8_t>((1u << (cycles % 8)) - 1));
}

// Whether a protocol version text ("2.1.1") is 2.1 or later: the version that defines the
// second capabilities byte.
bool DefinesSecondCapabilityByte(const std::string& version) {
  unsigned major = 0, minor = 0;
  size_t at = 0;
  while (at < version.size() && std::isdigit(static_cast<unsigned char>(version[at])) != 0) {
    major = major * 10 + static_cast<unsigned>(version[at++] - '0');
  }
  if (at == 0 || at >= version.size() || version[at] != '.') return false;
  ++at;
  while (at < version.size() && std::isdigit(static_cast<unsigned char>(version[at])) != 0) {
    minor = minor * 10 + static_cast<unsigned>(version[at++] - '0');
  }
  return major > 2 || (major == 2 && minor >= 1);
}
}  // namespace

// Bounds-checked reading of a command packet.
class DapProcessor::Request {
 public:
  explicit Request(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool U8(uint8_t& value) {
    if (position_ + 1 > bytes_.size()) return false;
    value = bytes_[position_++];
    return true;
  }
  bool U16(uint16_t& value) {
    if (position_ + 2 > bytes_.size()) return false;
    value = static_cast<uint16_t>(bytes_[position_] | bytes_[position_ + 1] << 8);
    position_ += 2;
    return true;
  }
  bool U32(uint32_t& value) {
    if (position_ + 4 > bytes_.size()) return false;
    value = static_cast<uint32_t>(bytes_[position_]) |
            static_cast<uint32_t>(bytes_[position_ + 1]) << 8 |
            static_cast<uint32_t>(bytes_[position_ + 2]) << 16 |
            static_cast<uint32_t>(bytes_[position_ + 3]) << 24;
    position_ += 4;
    return true;
  }
  bool Skip(size_t count) {
    if (position_ + count > bytes_.size()) return false;
    position_ += count;
    return true;
  }
  const uint8_t* Here() const { return bytes_.data() + position_; }
  size_t Position() const { return position_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

DapProcessor::DapProcessor(Config config, SwdWire& wire, ResetLine reset_line, Timeline timeline)
    : config_(std::move(config)),
      wire_(wire),
      reset_line_(std::move(reset_line)),
      timeline_(std::move(timeline)),
      clock_hz_(config_.default_clock_hz) {}

std::chrono::nanoseconds DapProcessor::Elapsed() const {
  const uint64_t wire_ns = clock_hz_ == 0 ? 0 : bits_ * kNsPerSecond / clock_hz_;
  return earlier_clocks_ + std::chrono::nanoseconds(static_cast<int64_t>(wire_ns)) + extra_;
}

void DapProcessor::Sync() {
  if (timeline_) timeline_(Elapsed());
}

bool DapProcessor::Execute(std::span<const uint8_t> command, std::vector<uint8_t>& reply) {
  reply.clear();
  bits_ = 0;
  earlier_clocks_ = std::chrono::nanoseconds(0);
  extra_ = std::chrono::nanoseconds(0);
  if (!command.empty() && command[0] == kTransferAbort) {
    // The firmware takes DAP_TransferAbort as a signal to the transfer in progress, not as a
    // queued command: it has no reply.
    last_duration_ = std::chrono::nanoseconds(0);
    return false;
  }
  if (!command.empty() && (command[0] == kExecuteCommands || command[0] == kQueueCommands)) {
    ExecuteCommands(command, reply);
  } else {
    ExecuteOne(command, reply);
  }
  if (reply.size() > config_.packet_size) reply.resize(config_.packet_size);
  last_duration_ = Elapsed();
  return true;
}

void DapProcessor::ExecuteCommands(std::span<const uint8_t> packet, std::vector<uint8_t>& reply) {
  // The firmware runs a queued packet as DAP_ExecuteCommands, and its reply says so.
  reply.push_back(kExecuteCommands);
  const uint8_t count = packet.size() > 1 ? packet[1] : 0;
  reply.push_back(count);
  size_t at = 2;
  for (uint8_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> rest = packet.subspan(std::min(at, packet.size()));
    if (!rest.empty() && (rest[0] == kExecuteCommands || rest[0] == kQueueCommands)) {
      reply.push_back(kInvalid);  // they do not nest
      at += 1;
      continue;
    }
    at += ExecuteOne(rest, reply);
  }
}

size_t DapProcessor::ExecuteOne(std::span<const uint8_t> command, std::vector<uint8_t>& reply) {
  Request in(command);
  uint8_t id = 0;
  if (!in.U8(id)) {
    reply.push_back(kInvalid);
    return 0;
  }
  reply.push_back(id);
  switch (id) {
    case kInfo:
      Info(in, reply);
      break;
    case kHostStatus: {
      uint8_t type = 0, status = 0;
      in.U8(type);
      in.U8(status);
      reply.push_back(type <= kHostStatusRunning ? kOk : kError);
      break;
    }
    case kConnect:
      Connect(in, reply);
      break;
    case kDisconnect:
      // The port's pins go back to inputs, nRESET among them: a reset the probe held ends.
      port_ = 0;
      if (driving_reset_low_) {
        Sync();
        DriveReset(false);
      }
      reply.push_back(kOk);
      break;
    case kTransferConfigure: {
      uint8_t idle = 0;
      uint16_t wait = 0, match = 0;
      if (in.U8(idle) && in.U16(wait) && in.U16(match)) {
        idle_cycles_ = idle;
        wait_retry_ = wait;
        match_retry_ = match;
        reply.push_back(kOk);
      } else {
        reply.push_back(kError);
      }
      break;
    }
    case kTransfer:
      Transfer(in, reply);
      break;
    case kTransferBlock:
      TransferBlock(in, reply);
      break;
    case kTransferAbort:
      // The firmware knows it only as a packet of its own (see Execute): inside
      // DAP_ExecuteCommands it is no command.
      reply.back() = kInvalid;
      break;
    case kWriteAbort: {
      uint8_t index = 0;
      uint32_t value = 0;
      const bool complete = in.U8(index) && in.U32(value);
      if (port_ == 0 || !complete) {
        reply.push_back(kError);
        break;
      }
      // One transfer, without the WAIT retries of DAP_Transfer, and whatever its ACK the
      // command itself has succeeded.
      WireTransfer(0x00, &value, OnWait::GiveUp);  // DP write, A[3:2] = 0: ABORT
      reply.push_back(kOk);
      break;
    }
    case kDelay: {
      uint16_t micros = 0;
      in.U16(micros);
      extra_ += std::chrono::microseconds(micros);
      reply.push_back(kOk);
      break;
    }
    case kResetTarget:
      reply.push_back(kOk);
      if (config_.reset_target_implemented && reset_line_.set) {
        Sync();
        reset_line_.set(true);
        extra_ += std::chrono::milliseconds(1);
        Sync();
        reset_line_.set(driving_reset_low_);
        reply.push_back(1);
      } else {
        reply.push_back(0);
      }
      break;
    case kSwjPins:
      SwjPins(in, reply);
      break;
    case kSwjClock: {
      uint32_t hz = 0;
      if (in.U32(hz) && hz != 0) {
        earlier_clocks_ = Elapsed() - extra_;
        bits_ = 0;
        clock_hz_ = hz;
        reply.push_back(kOk);
      } else {
        reply.push_back(kError);
      }
      break;
    }
    case kSwjSequence: {
      uint8_t count = 0;
      in.U8(count);
      const unsigned bits = count == 0 ? 256 : count;
      const uint8_t* data = in.Here();
      if (!in.Skip((bits + 7) / 8)) {
        reply.push_back(kError);
        break;
      }
      LineSequence(data, bits);
      reply.push_back(kOk);
      break;
    }
    case kSwdConfigure: {
      uint8_t configuration = 0;
      in.U8(configuration);
      turnaround_ = static_cast<uint8_t>((configuration & 3) + 1);
      data_phase_ = (configuration & 4) != 0;
      reply.push_back(kOk);
      break;
    }
    case kSwdSequence:
      SwdSequence(in, reply);
      break;
    case kJtagConfigure: {
      uint8_t count = 0;
      in.U8(count);
      const bool complete = in.Skip(count);
      reply.push_back(complete && (config_.capabilities & kCapJtag) != 0 ? kOk : kError);
      break;
    }
    case kJtagSequence:
      // A probe without JTAG refuses the JTAG commands, with their command byte.
      if ((config_.capabilities & kCapJtag) == 0) {
        reply.push_back(kError);
        break;
      }
      JtagSequence(in, reply);
      break;
    case kJtagIdcode:
      if ((config_.capabilities & kCapJtag) == 0) {
        reply.push_back(kError);
        break;
      }
      in.Skip(1);               // the device index
      reply.push_back(kError);  // no JTAG chain behind the SWD-only target
      Put32(reply, 0);
      break;
    default:
      if (id >= kSwoTransport && id <= kSwoExtendedStatus && id != kSwdSequence &&
          SwoCommand(id, in, reply)) {
        break;
      }
      reply.back() = kInvalid;
      break;
  }
  return in.Position();
}

void DapProcessor::Connect(Request& in, std::vector<uint8_t>& out) {
  uint8_t port = 0;
  in.U8(port);
  const bool swd = (config_.capabilities & kCapSwd) != 0;
  const bool jtag = (config_.capabilities & kCapJtag) != 0;
  if (port == 0) port = swd ? 1 : jtag ? 2 : 0;
  if (port == 0 || (port == 1 && !swd) || (port == 2 && !jtag) || port > 2) {
    // Refused: the port connected before stays connected.
    out.push_back(0);
    return;
  }
  port_ = port;
  // The port's pins become outputs, driven high; in JTAG mode TDI and nTRST as well. nRESET is
  // let go, so a reset held through DAP_SWJ_Pins ends here.
  Sync();
  swclk_ = true;
  swdio_ = true;
  if (port_ == 2) {
    tdi_ = true;
    ntrst_ = true;
  }
  if (driving_reset_low_) DriveReset(false);
  out.push_back(port_);
}

namespace {

using Config = DapProcessor::Config;

// The DAP_Info items whose answer is a string, by identifier.
struct InfoString {
  uint8_t id;
  std::string Config::*text;
};
constexpr InfoString kInfoStrings[] = {
    {0x01, &Config::vendor},           {0x02, &Config::product},
    {0x03, &Config::serial},           {0x04, &Config::protocol_version},
    {0x05, &Config::target_vendor},    {0x06, &Config::target_name},
    {0x07, &Config::board_vendor},     {0x08, &Config::board_name},
    {0x09, &Config::firmware_version},
};

}  // namespace

void DapProcessor::Info(Request& in, std::vector<uint8_t>& out) {
  uint8_t id = 0;
  in.U8(id);
  const auto override_answer = config_.info_overrides.find(id);
  if (override_answer != config_.info_overrides.end()) {
    out.insert(out.end(), override_answer->second.begin(), override_answer->second.end());
    return;
  }
  auto put_string = [&](const std::string& text) {
    if (text.empty()) {
      out.push_back(0);
      return;
    }
    // The firmware counts the terminating NUL; a string never outgrows the packet.
    const size_t room = config_.packet_size > 3 ? config_.packet_size - 3u : 0u;
    const size_t length = std::min(text.size(), room);
    out.push_back(static_cast<uint8_t>(length + 1));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<long>(length));
    out.push_back(0);
  };
  for (const InfoString& item : kInfoStrings) {
    if (item.id == id) {
      put_string(config_.*item.text);
      return;
    }
  }
  switch (id) {
    case 0xF0:
      if (DefinesSecondCapabilityByte(config_.protocol_version)) {
        out.push_back(2);
        out.push_back(config_.capabilities);
        out.push_back(config_.capabilities2);
      } else {
        out.push_back(1);
        out.push_back(config_.capabilities);
      }
      break;
    case 0xFD:
      // Only a probe with SWO has a trace buffer; without, the item has no information.
      if ((config_.capabilities & (kCapSwoUart | kCapSwoManchester)) != 0) {
        out.push_back(4);
        Put32(out, config_.swo_buffer_size);
      } else {
        out.push_back(0);
      }
      break;
    case 0xFE:
      out.push_back(1);
      out.push_back(config_.packet_count);
      break;
    case 0xFF:
      out.push_back(2);
      Put16(out, config_.packet_size);
      break;
    default:
      // Also the test domain timer and the UART buffers, which this probe does not have.
      out.push_back(0);
      break;
  }
}

uint8_t DapProcessor::WireTransfer(uint8_t request_bits, uint32_t* data, OnWait on_wait) {
  const bool ap = (request_bits & kApNDp) != 0;
  const bool read = (request_bits & kRnW) != 0;
  const uint8_t address = request_bits & 0x0C;
  const uint8_t request = swd_request::Make(ap, read, address);
  // Every transfer ends with SWDIO driven high and SWCLK high.
  swdio_ = true;
  swclk_ = true;
  for (uint32_t attempt = 0;; ++attempt) {
    uint32_t value = data != nullptr && !read ? *data : 0;
    ++transfers_;
    Sync();
    const SwdResult result = wire_.Transfer(request, value);
    Bits(8 + turnaround_ + 3);
    if (result.ack == kAckOk) {
      Bits(33u + turnaround_ + idle_cycles_);
      if (read && data != nullptr) *data = value;
      return result.parity_error ? 0x08 : kAckOk;
    }
    if (data_phase_ && (result.ack == kAckWait || result.ack == kAckFault)) Bits(33);
    if (result.ack != kAckWait || on_wait == OnWait::GiveUp || attempt >= wait_retry_) {
      return result.ack;
    }
  }
}

void DapProcessor::LineSequence(const uint8_t* bits, unsigned count) {
  Sync();
  wire_.LineSequence(bits, count);
  Bits(count);
  if (count > 0) swdio_ = ((bits[(count - 1) / 8] >> ((count - 1) % 8)) & 1) != 0;
  swclk_ = true;
}

void DapProcessor::Transfer(Request& in, std::vector<uint8_t>& out) {
  uint8_t index = 0, count = 0;
  in.U8(index);
  in.U8(count);
  // The whole request list is taken from the packet even when the transfers stop early, so
  // that a command after it in DAP_ExecuteCommands starts in the right place.
  items_.clear();
  for (uint8_t i = 0; i < count; ++i) {
    TransferItem item{0, 0};
    if (!in.U8(item.request)) break;
    const bool has_value = (item.request & kRnW) == 0 || (item.request & kMatchValue) != 0;
    if (has_value && !in.U32(item.value)) break;
    items_.push_back(item);
  }
  const size_t head = out.size();
  out.push_back(0);  // count done
  out.push_back(0);  // last response
  uint8_t done = 0;
  uint8_t response = 0;
  bool post_read = false;
  bool check_write = false;
  // A reply never outgrows the packet: a read whose word would not fit is not made, and the
  // count stops before it, so that it never names a word the reply does not carry. A posted AP
  // read holds the room of the word that RDBUFF or the next AP read brings back.
  auto fits = [&](size_t words) { return out.size() + 4 * words <= config_.packet_size; };
  auto store = [&](uint32_t value) { Put32(out, value); };

  const size_t executed = port_ == 0 ? 0 : items_.size();
  for (; done < executed; ++done) {
    const uint8_t request = items_[done].request;
    const bool ap = (request & kApNDp) != 0;
    if ((request & kRnW) != 0) {
      const uint32_t match_value = items_[done].value;
      const bool plain_read = (request & kMatchValue) == 0;
      if (post_read) {
        uint32_t data = 0;
        if (plain_read && ap) {
          if (!fits(2)) break;                      // the posted word and this read's own
          response = WireTransfer(request, &data);  // previous AP data, next read posted
        } else {
          response = WireTransfer(kRdBuff, &data);
          post_read = false;
        }
        if (response != kAckOk) break;
        store(data);
      }
      if (!plain_read) {
        if (ap) {
          response = WireTransfer(request, nullptr);  // post the AP read
          if (response != kAckOk) break;
        }
        // The compare takes the last value read, also when the reads end in WAIT or FAULT
        // (none read yet counts as 0): the firmware reports the mismatch either way.
        uint32_t data = 0;
        uint32_t retries = match_retry_;
        while (true) {
          response = WireTransfer(request, &data);
          if (response != kAckOk) break;
          if ((data & match_mask_) == match_value || retries == 0) break;
          --retries;
        }
        if ((data & match_mask_) != match_value) response |= kMismatch;
        if (response != kAckOk) break;
      } else if (!post_read) {
        if (!fits(1)) break;
        if (ap) {
          response = WireTransfer(request, nullptr);
          if (response != kAckOk) break;
          post_read = true;
        } else {
          uint32_t data = 0;
          response = WireTransfer(request, &data);
          if (response != kAckOk) break;
          store(data);
        }
      }
      check_write = false;
    } else {
      uint32_t data = items_[done].value;
      if (post_read) {
        uint32_t previous = 0;
        response = WireTransfer(kRdBuff, &previous);
        if (response != kAckOk) break;
        store(previous);
        post_read = false;
      }
      if ((request & kMatchMask) != 0) {
        match_mask_ = data;
        response = kAckOk;
      } else {
        response = WireTransfer(request, &data);
        if (response != kAckOk) break;
        check_write = true;
      }
    }
  }
  if (response == kAckOk) {
    if (post_read) {
      uint32_t data = 0;
      response = WireTransfer(kRdBuff, &data);
      if (response == kAckOk) store(data);
    } else if (check_write) {
      response = WireTransfer(kRdBuff, nullptr);
    }
  }
  out[head] = done;
  out[head + 1] = response;
}

void DapProcessor::TransferBlock(Request& in, std::vector<uint8_t>& out) {
  uint8_t index = 0, request = 0;
  uint16_t count = 0;
  in.U8(index);
  in.U16(count);
  const bool has_request = in.U8(request);
  // Written words are all taken from the packet, also when the transfers stop early.
  items_.clear();
  if (has_request && (request & kRnW) == 0) {
    for (uint16_t i = 0; i < count; ++i) {
      TransferItem item{request, 0};
      if (!in.U32(item.value)) break;
      items_.push_back(item);
    }
  }
  const size_t head = out.size();
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  uint16_t done = 0;
  uint8_t response = 0;
  if (port_ != 0 && count != 0 && has_request) {
    if ((request & kRnW) != 0) {
      const uint16_t fits = static_cast<uint16_t>(std::min<size_t>(
          count, (config_.packet_size - std::min<size_t>(out.size(), config_.packet_size)) / 4));
      response = kAckOk;
      if ((request & kApNDp) != 0 && fits > 0) response = WireTransfer(request, nullptr);
      for (uint16_t left = fits; response == kAckOk && left > 0; --left) {
        // The last AP word comes from RDBUFF, so no extra AP read is left posted.
        const uint8_t this_request = (left == 1 && (request & kApNDp) != 0) ? kRdBuff : request;
        uint32_t data = 0;
        response = WireTransfer(this_request, &data);
        if (response != kAckOk) break;
        Put32(out, data);
        ++done;
      }
    } else {
      response = kAckOk;
      for (const TransferItem& item : items_) {
        uint32_t data = item.value;
        response = WireTransfer(request, &data);
        if (response != kAckOk) break;
        ++done;
      }
      if (response == kAckOk) response = WireTransfer(kRdBuff, nullptr);
    }
  }
  out[head] = static_cast<uint8_t>(done);
  out[head + 1] = static_cast<uint8_t>(done >> 8);
  out[head + 2] = response;
}

uint8_t DapProcessor::PinLevels() const {
  const bool reset_low = reset_line_.asserted ? reset_line_.asserted() : driving_reset_low_;
  // TDO is an input that nothing drives in SWD: its pull-up reads high. Bits 4 and 6 are no
  // pins and read 0.
  return static_cast<uint8_t>((swclk_ ? kPinSwclk : 0) | (swdio_ ? kPinSwdio : 0) |
                              (tdi_ ? kPinTdi : 0) | kPinTdo | (ntrst_ ? kPinNTrst : 0) |
                              (reset_low ? 0 : kPinNReset));
}

void DapProcessor::DriveReset(bool low) {
  driving_reset_low_ = low;
  if (reset_line_.set) reset_line_.set(low);
}

void DapProcessor::SwjPins(Request& in, std::vector<uint8_t>& out) {
  uint8_t output = 0, select = 0;
  uint32_t wait_us = 0;
  in.U8(output);
  in.U8(select);
  in.U32(wait_us);
  Sync();
  if ((select & kPinSwclk) != 0) swclk_ = (output & kPinSwclk) != 0;
  if ((select & kPinSwdio) != 0) swdio_ = (output & kPinSwdio) != 0;
  if ((select & kPinTdi) != 0) tdi_ = (output & kPinTdi) != 0;
  if ((select & kPinNTrst) != 0) ntrst_ = (output & kPinNTrst) != 0;
  if ((select & kPinNReset) != 0) DriveReset((output & kPinNReset) == 0);
  if (wait_us != 0 && ((PinLevels() ^ output) & select & kPins) != 0) {
    // Waited the whole time for pins that never came to the levels asked for.
    extra_ += std::chrono::microseconds(std::min(wait_us, kMaxPinWaitUs));
  }
  out.push_back(PinLevels());
}

void DapProcessor::SwdSequence(Request& in, std::vector<uint8_t>& out) {
  uint8_t count = 0;
  in.U8(count);
  const size_t status_at = out.size();
  out.push_back(kOk);
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t info = 0;
    if (!in.U8(info)) {
      out[status_at] = kError;
      return;
    }
    const unsigned cycles = (info & 0x3F) == 0 ? 64 : info & 0x3F;
    const unsigned bytes = (cycles + 7) / 8;
    if ((info & 0x80) != 0) {
      // Input: nothing drives SWDIO back in this model, the pull-up reads high.
      Sync();
      Bits(cycles);
      swclk_ = true;
      PutHighInput(out, cycles);
      continue;
    }
    const uint8_t* data = in.Here();
    if (!in.Skip(bytes)) {
      out[status_at] = kError;
      return;
    }
    LineSequence(data, cycles);
  }
}

void DapProcessor::JtagSequence(Request& in, std::vector<uint8_t>& out) {
  uint8_t count = 0;
  in.U8(count);
  const size_t status_at = out.size();
  out.push_back(kOk);
  for (uint8_t i = 0; i < count; ++i) {
    uint8_t info = 0;
    if (!in.U8(info)) {
      out[status_at] = kError;
      return;
    }
    const unsigned cycles = (info & 0x3F) == 0 ? 64 : info & 0x3F;
    const unsigned bytes = (cycles + 7) / 8;
    const uint8_t* data = in.Here();
    if (!in.Skip(bytes)) {
      out[status_at] = kError;
      return;
    }
    Sync();
    Bits(cycles);
    swdio_ = (info & 0x40) != 0;  // TMS
    tdi_ = ((data[(cycles - 1) / 8] >> ((cycles - 1) % 8)) & 1) != 0;
    swclk_ = true;
    if ((info & 0x80) != 0) PutHighInput(out, cycles);
  }
}

bool DapProcessor::SwoCommand(uint8_t id, Request& in, std::vector<uint8_t>& out) {
  if ((config_.capabilities & (kCapSwoUart | kCapSwoManchester)) == 0) return false;
  switch (id) {
    case 0x17:  // SWO_Transport
    case 0x18:  // SWO_Mode
      in.Skip(1);
      out.push_back(kOk);
      return true;
    case 0x19: {  // SWO_Baudrate
      uint32_t baud = 0;
      in.U32(baud);
      Put32(out, baud);
      return true;
    }
    case 0x1A: {  // SWO_Control
      uint8_t control = 0;
      in.U8(control);
      swo_capture_ = (control & 1) != 0;
      out.push_back(kOk);
      return true;
    }
    case 0x1B:  // SWO_Status
      out.push_back(swo_capture_ ? 0x01 : 0x00);
      Put32(out, 0);
      return true;
    case 0x1C:  // SWO_Data: nothing is ever traced
      in.Skip(2);
      out.push_back(swo_capture_ ? 0x01 : 0x00);
      Put16(out, 0);
      return true;
    case 0x1E:  // SWO_ExtendedStatus
      in.Skip(1);
      out.push_back(swo_capture_ ? 0x01 : 0x00);
      Put32(out, 0);
      Put32(out, 0);
      Put32(out, 0);
      return true;
    default:
      return false;
  }
}

}  // namespace ostrella::sim
