#include "tests/sim/DapProcessor.h"

#include <algorithm>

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

constexpr uint8_t kPinNReset = 0x80;

void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value);
  Put16(out, value >> 16);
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

DapProcessor::DapProcessor(Config config, SwdWire& wire, ResetLine reset_line)
    : config_(std::move(config)),
      wire_(wire),
      reset_line_(std::move(reset_line)),
      clock_hz_(config_.default_clock_hz) {}

bool DapProcessor::Execute(std::span<const uint8_t> command, std::vector<uint8_t>& reply) {
  reply.clear();
  bits_ = 0;
  extra_ = std::chrono::nanoseconds(0);
  if (!command.empty() && command[0] == kTransferAbort) {
    // The firmware takes DAP_TransferAbort as a signal to the transfer in progress, not as a
    // queued command: it has no reply.
    last_duration_ = std::chrono::nanoseconds(0);
    return false;
  }
  ExecuteOne(command, reply);
  if (reply.size() > config_.packet_size) reply.resize(config_.packet_size);
  const uint64_t wire_ns = clock_hz_ == 0 ? 0 : bits_ * 1'000'000'000ull / clock_hz_;
  last_duration_ = std::chrono::nanoseconds(static_cast<int64_t>(wire_ns)) + extra_;
  return true;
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
      reply.push_back(kOk);
      break;
    }
    case kConnect: {
      uint8_t port = 0;
      in.U8(port);
      const bool swd = (config_.capabilities & kCapSwd) != 0;
      const bool jtag = (config_.capabilities & kCapJtag) != 0;
      if (port == 0) port = swd ? 1 : jtag ? 2 : 0;
      if ((port == 1 && !swd) || (port == 2 && !jtag) || port > 2) port = 0;
      port_ = port;
      reply.push_back(port_);
      break;
    }
    case kDisconnect:
      port_ = 0;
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
    case kWriteAbort: {
      uint8_t index = 0;
      uint32_t value = 0;
      if (port_ == 0 || !in.U8(index) || !in.U32(value)) {
        reply.push_back(kError);
        break;
      }
      const uint8_t ack = WireTransfer(0x00, &value);  // DP write, A[3:2] = 0: ABORT
      reply.push_back(ack == kAckOk ? kOk : kError);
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
        reset_line_.set(true);
        extra_ += std::chrono::milliseconds(1);
        reset_line_.set(false);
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
      wire_.LineSequence(data, bits);
      Bits(bits);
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
      reply.push_back(in.Skip(count) ? kOk : kError);
      break;
    }
    case kJtagSequence:
      if ((config_.capabilities & kCapJtag) == 0) {
        reply.back() = kInvalid;
        break;
      }
      JtagSequence(in, reply);
      break;
    case kJtagIdcode:
      if ((config_.capabilities & kCapJtag) == 0) {
        reply.back() = kInvalid;
        break;
      }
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
  switch (id) {
    case 0x01:
      put_string(config_.vendor);
      break;
    case 0x02:
      put_string(config_.product);
      break;
    case 0x03:
      put_string(config_.serial);
      break;
    case 0x04:
      put_string(config_.protocol_version);
      break;
    case 0x05:
      put_string(config_.target_vendor);
      break;
    case 0x06:
      put_string(config_.target_name);
      break;
    case 0x07:
      put_string(config_.board_vendor);
      break;
    case 0x08:
      put_string(config_.board_name);
      break;
    case 0x09:
      put_string(config_.firmware_version);
      break;
    case 0xF0:
      if (config_.capabilities2 != 0) {
        out.push_back(2);
        out.push_back(config_.capabilities);
        out.push_back(config_.capabilities2);
      } else {
        out.push_back(1);
        out.push_back(config_.capabilities);
      }
      break;
    case 0xF1:
      out.push_back(4);
      Put32(out, 0);  // no test domain timer
      break;
    case 0xFD:
      out.push_back(4);
      Put32(out, (config_.capabilities & (kCapSwoUart | kCapSwoManchester)) != 0
                     ? config_.swo_buffer_size
                     : 0);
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
      out.push_back(0);
      break;
  }
}

uint8_t DapProcessor::WireTransfer(uint8_t request_bits, uint32_t* data) {
  const bool ap = (request_bits & kApNDp) != 0;
  const bool read = (request_bits & kRnW) != 0;
  const uint8_t address = request_bits & 0x0C;
  const uint8_t request = swd_request::Make(ap, read, address);
  for (uint32_t attempt = 0;; ++attempt) {
    uint32_t value = data != nullptr && !read ? *data : 0;
    ++transfers_;
    const SwdResult result = wire_.Transfer(request, value);
    Bits(8 + turnaround_ + 3);
    if (result.ack == kAckOk) {
      Bits(33u + turnaround_ + idle_cycles_);
      if (read && data != nullptr) *data = value;
      return result.parity_error ? 0x08 : kAckOk;
    }
    if (data_phase_ && (result.ack == kAckWait || result.ack == kAckFault)) Bits(33);
    if (result.ack != kAckWait || attempt >= wait_retry_) return result.ack;
  }
}

void DapProcessor::Transfer(Request& in, std::vector<uint8_t>& out) {
  uint8_t index = 0, count = 0;
  in.U8(index);
  in.U8(count);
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

  if (port_ == 0) count = 0;
  for (; done < count; ++done) {
    uint8_t request = 0;
    if (!in.U8(request)) break;
    const bool ap = (request & kApNDp) != 0;
    if ((request & kRnW) != 0) {
      uint32_t match_value = 0;
      if ((request & kMatchValue) != 0 && !in.U32(match_value)) break;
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
        uint32_t data = 0;
        uint32_t retries = match_retry_;
        while (true) {
          response = WireTransfer(request, &data);
          if (response != kAckOk) break;
          if ((data & match_mask_) == match_value || retries == 0) break;
          --retries;
        }
        if (response == kAckOk && (data & match_mask_) != match_value) response |= kMismatch;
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
      uint32_t data = 0;
      if (!in.U32(data)) break;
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
  const size_t head = out.size();
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  uint16_t done = 0;
  uint8_t response = 0;
  if (port_ != 0 && count != 0 && in.U8(request)) {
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
      for (uint16_t left = count; left > 0; --left) {
        uint32_t data = 0;
        if (!in.U32(data)) break;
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

void DapProcessor::SwjPins(Request& in, std::vector<uint8_t>& out) {
  uint8_t output = 0, select = 0;
  uint32_t wait_us = 0;
  in.U8(output);
  in.U8(select);
  in.U32(wait_us);
  pins_ = static_cast<uint8_t>((pins_ & ~select) | (output & select));
  if ((select & kPinNReset) != 0 && reset_line_.set) reset_line_.set((output & kPinNReset) == 0);
  uint8_t input = pins_;
  const bool reset_low = reset_line_.asserted && reset_line_.asserted();
  input = static_cast<uint8_t>(reset_low ? input & ~kPinNReset : input | kPinNReset);
  if (wait_us != 0 && ((input ^ output) & select) != 0) {
    extra_ += std::chrono::microseconds(wait_us);  // waited the whole time for the pins
  }
  out.push_back(input);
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
    Bits(cycles);
    if ((info & 0x80) != 0) {
      // Input: nothing drives SWDIO back in this model, the pull-up reads high.
      out.insert(out.end(), bytes, 0xFF);
      continue;
    }
    const uint8_t* data = in.Here();
    if (!in.Skip(bytes)) {
      out[status_at] = kError;
      return;
    }
    wire_.LineSequence(data, cycles);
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
    Bits(cycles);
    if (!in.Skip(bytes)) {
      out[status_at] = kError;
      return;
    }
    if ((info & 0x80) != 0) out.insert(out.end(), bytes, 0xFF);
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
