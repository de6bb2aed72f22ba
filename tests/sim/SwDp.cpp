/*
 * Simulates a serial-wire debug port as seen from the wire. LineSequence feeds raw bits through
 * OnBit, which counts runs of ones for line resets and keeps a 16-bit window for the JTAG/SWD
 * select sequences. Transfer checks line state, request framing and the post-reset DPIDR rule. It
 * then applies any injected fault, refuses most accesses while sticky errors are set, and
 * dispatches to the DP registers or the selected access port. select_ picks the AP (bits 31:24),
 * AP bank (bits 7:4) and DP bank (bits 3:0), and read_buffer_ carries each posted AP read result
 * to the next read.
 */
#include "tests/sim/SwDp.h"

namespace ostrella::sim {

namespace {
// A line reset is recognised at the first zero after at least this many ones, or when a transfer
// follows the ones.
constexpr unsigned kLineResetOnes = 50;
// Compared with shift_ after 16 bits; bits arrive LSB first, so the first bit on the wire ends up
// in bit 0.
constexpr uint16_t kJtagToSwd = 0xE79E;
constexpr uint16_t kSwdToJtag = 0xE73C;

constexpr uint8_t kDpIdr = 0x0;  // read DPIDR, write ABORT
constexpr uint8_t kDpCtrl = 0x4;
constexpr uint8_t kDpSelect = 0x8;  // read RESEND
constexpr uint8_t kDpRdBuff = 0xC;  // write TARGETSEL

// The CTRL/STAT bits a write keeps: bit 0, bits 2-3, bits 8-23 and the request bits 26, 28 and 30;
// sticky and acknowledge bits come only from DP state.
constexpr uint32_t kCtrlWritable =
    0x1u | 0xCu | 0xF00u | 0xFFF000u | (1u << 26) | (1u << 28) | (1u << 30);

// Folds the word onto bit 0, so the result is true for an odd number of set bits; 0xB folds to
// 0xD, giving true.
bool Parity(uint32_t value) {
  value ^= value >> 16;
  value ^= value >> 8;
  value ^= value >> 4;
  value ^= value >> 2;
  value ^= value >> 1;
  return (value & 1) != 0;
}
}  // namespace

SwDp::SwDp(Config config) : config_(config) {
  // awaiting_idr_ stays false, so the first transfer need not be a DPIDR read.
  if (config_.starts_in_swd) {
    swd_selected_ = true;
    line_ready_ = true;
  }
}

void SwDp::AttachAccessPort(uint8_t apsel, AccessPort& port) { aps_[apsel] = &port; }

void SwDp::LineSequence(const uint8_t* bits, unsigned bit_count) {
  // Bit i is bit i%8 of byte i/8; for example, i=10 reads bit 2 of bits[1].
  for (unsigned i = 0; i < bit_count; ++i) OnBit(((bits[i / 8] >> (i % 8)) & 1) != 0);
}

void SwDp::OnBit(bool bit) {
  shift_ = static_cast<uint16_t>((shift_ >> 1) | (bit ? 0x8000 : 0));
  // pattern_bits_ is nonzero only after the zero that ends a line reset, counting that zero as bit
  // 1. The window is tested once at bit 16 and counting then stops, so a select sequence is only
  // honoured right after a line reset.
  if (pattern_bits_ > 0 && ++pattern_bits_ == 16) {
    pattern_bits_ = 0;
    if (shift_ == kJtagToSwd) {
      swd_selected_ = true;
      line_ready_ = false;  // SWD answers only after the line reset that follows
    } else if (shift_ == kSwdToJtag) {
      swd_selected_ = false;
      line_ready_ = false;
    }
  }
  if (bit) {
    ++ones_;
    return;
  }
  if (ones_ >= kLineResetOnes) {
    CompleteLineReset();
    pattern_bits_ = 1;  // this low bit may be the first bit of a select sequence
  }
  ones_ = 0;
}

void SwDp::CompleteLineReset() {
  ++line_resets_;
  // Resets are counted in either mode, but only SWD mode readies the line and arms the DPIDR rule.
  if (!swd_selected_) return;
  line_ready_ = true;
  awaiting_idr_ = true;
}

uint32_t SwDp::CtrlStat() const {
  uint32_t value = (ctrl_ & kCtrlWritable) | sticky_ | (read_ok_ ? kReadOk : 0);
  // A negative setting never acknowledges. With 1, the ack shows on the second CTRL/STAT read
  // after a request, because ReadDp bumps power_reads_ after computing the value.
  const bool acked = config_.power_up_reads >= 0 && power_reads_ >= config_.power_up_reads;
  if ((ctrl_ & kCdbgPwrUpReq) != 0 && acked) value |= kCdbgPwrUpAck;
  if ((ctrl_ & kCsysPwrUpReq) != 0 && acked) value |= kCsysPwrUpAck;
  if ((ctrl_ & kCdbgRstReq) != 0) value |= kCdbgRstAck;
  return value;
}

AccessPort* SwDp::SelectedAp() const {
  const auto found = aps_.find(static_cast<uint8_t>(select_ >> 24));
  return found == aps_.end() ? nullptr : found->second;
}

std::optional<SwdFault> SwDp::MatchFault(bool ap, uint8_t address) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    bool hit = false;
    if (it->transfer_index) {
      // transfers_ is already incremented here, so index 1 matches the very first transfer, DP or
      // AP.
      hit = transfers_ >= *it->transfer_index;  // from the Nth transfer on, `times` times
    } else if (it->address && ap) {
      const AccessPort* port = SelectedAp();
      const uint8_t reg = static_cast<uint8_t>((select_ & 0xF0) | address);
      hit = port != nullptr && port->DataAddress(reg) == *it->address;
    }
    if (!hit) continue;
    const SwdFault fired = *it;
    // A count of zero or below never counts down, so that fault stays. The fault is copied before
    // erase because erasing invalidates it.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return fired;
  }
  return std::nullopt;
}

SwdResult SwDp::Transfer(uint8_t request, uint32_t& data) {
  ++transfers_;
  // Leftover ones with no terminating zero still complete a reset here, and any partial select
  // sequence is dropped.
  if (ones_ >= kLineResetOnes) CompleteLineReset();
  ones_ = 0;
  pattern_bits_ = 0;
  if (!swd_selected_ || !line_ready_) return {kAckNone, false};

  // Requires the start and park bits, bit 6 clear, and the parity bit matching the parity of bits
  // 1-4.
  const bool well_formed = (request & swd_request::kStart) != 0 && (request & 0x40) == 0 &&
                           (request & swd_request::kPark) != 0 &&
                           Parity((request >> 1) & 0xF) == ((request & swd_request::kParity) != 0);
  if (!well_formed) {
    line_ready_ = false;  // protocol error: silent until the next line reset
    return {kAckNone, false};
  }
  const bool ap = (request & swd_request::kApNDp) != 0;
  const bool read = (request & swd_request::kRnW) != 0;
  // Request bits 3-4 become A[3:2]; with both set the address is 0xC.
  const uint8_t address = static_cast<uint8_t>((request >> 1) & 0xC);
  // Returns before the DPIDR check, so that rule stays pending.
  if (!ap && !read && address == kDpRdBuff) return {kAckNone, false};  // TARGETSEL: never driven
  if (awaiting_idr_) {
    if (ap || !read || address != kDpIdr) {
      line_ready_ = false;  // the lock-out state (ADIv5 SW-DP): silent until a line reset
      return {kAckNone, false};
    }
    awaiting_idr_ = false;
  }

  const std::optional<SwdFault> fault = MatchFault(ap, address);
  // A fault with an OK ack and no parity error is consumed by MatchFault but changes nothing.
  if (fault && fault->ack != kAckOk && !fault->parity_error) {
    if ((fault->ack == kAckWait || fault->ack == kAckFault) && (ctrl_ & kOrunDetect) != 0) {
      sticky_ |= kStickyOrun;
    }
    return {fault->ack, false};
  }

  // Only DPIDR and CTRL/STAT reads and ABORT writes pass, so a host can inspect the errors and
  // clear them.
  const bool blocked = (sticky_ & (kStickyErr | kWDataErr | kStickyOrun)) != 0;
  const bool always_allowed = (!ap && read && (address == kDpIdr || address == kDpCtrl)) ||
                              (!ap && !read && address == kDpIdr);
  if (blocked && !always_allowed) {
    if ((ctrl_ & kOrunDetect) != 0) sticky_ |= kStickyOrun;
    return {kAckFault, false};
  }

  const bool bad_parity = fault && fault->parity_error;
  if (read) {
    if (ap) {
      // AP reads of X then Y return the old buffer and then X; RDBUFF then gives Y. A failed read
      // leaves the buffer unchanged and clears READOK.
      data = read_buffer_;  // posted: this read returns the previous AP read's result
      uint32_t value = 0;
      read_ok_ = ApRead(address, value);
      if (read_ok_) read_buffer_ = value;
    } else {
      data = ReadDp(address);
    }
    // RESEND repeats what the last AP or RDBUFF read put on the wire; other DP reads leave it.
    if (ap || address == kDpRdBuff) last_read_ = data;
    // A parity fault still returns the data and updates state; only the parity flag is reported.
    return {kAckOk, bad_parity};
  }
  // The write is acknowledged, but its data is discarded.
  if (bad_parity) {
    sticky_ |= kWDataErr;
    return {kAckOk, false};
  }
  if (ap) {
    ApWrite(address, data);
  } else {
    WriteDp(address, data);
  }
  return {kAckOk, false};
}

bool SwDp::ApRead(uint8_t address, uint32_t& value) {
  // Setting STICKYERR here makes later transfers fail until ABORT clears it.
  if ((CtrlStat() & kCdbgPwrUpAck) == 0) {
    sticky_ |= kStickyErr;
    return false;
  }
  AccessPort* port = SelectedAp();
  const uint8_t reg = static_cast<uint8_t>((select_ & 0xF0) | address);
  if (port == nullptr) {
    value = 0;
    return true;
  }
  if (!port->ReadRegister(reg, value)) {
    sticky_ |= kStickyErr;
    return false;
  }
  return true;
}

bool SwDp::ApWrite(uint8_t address, uint32_t value) {
  if ((CtrlStat() & kCdbgPwrUpAck) == 0) {
    sticky_ |= kStickyErr;
    return false;
  }
  AccessPort* port = SelectedAp();
  if (port == nullptr) return true;
  if (!port->WriteRegister(static_cast<uint8_t>((select_ & 0xF0) | address), value)) {
    sticky_ |= kStickyErr;
    return false;
  }
  return true;
}

uint32_t SwDp::ReadDp(uint8_t address) {
  switch (address) {
    case kDpIdr:
      return config_.dpidr;
    case kDpCtrl: {
      // DPIDR bits 15:12; for the default 0x2BA01477 they are 1, so banks 2 and 3 read zero.
      const bool v2 = ((config_.dpidr >> 12) & 0xF) >= 2;
      switch (select_ & 0xF) {
        case 0: {
          const uint32_t value = CtrlStat();
          // Reads count towards the acknowledge delay only while a power-up request is set.
          if ((ctrl_ & (kCdbgPwrUpReq | kCsysPwrUpReq)) != 0) ++power_reads_;
          return value;
        }
        case 1:
          return dlcr_;
        case 2:
          return v2 ? config_.targetid : 0;
        case 3:
          return v2 ? 0x00000001u : 0;  // DLPIDR: SW protocol version 1, instance 0
        default:
          return 0;
      }
    }
    case kDpSelect:
      return last_read_;  // RESEND
    default: {
      read_ok_ = true;
      return read_buffer_;  // RDBUFF: the posted result, without a new AP access
    }
  }
}

void SwDp::WriteDp(uint8_t address, uint32_t value) {
  switch (address) {
    case kDpIdr:  // ABORT
      // Bit 0 aborts every attached AP; bits 1-4 clear STICKYORUN, STICKYCMP, STICKYERR and
      // WDATAERR respectively.
      if ((value & 0x1) != 0) {
        for (auto& [apsel, port] : aps_) port->Abort();
      }
      if ((value & 0x2) != 0) sticky_ &= ~kStickyCmp;
      if ((value & 0x4) != 0) sticky_ &= ~kStickyErr;
      if ((value & 0x8) != 0) sticky_ &= ~kWDataErr;
      if ((value & 0x10) != 0) sticky_ &= ~kStickyOrun;
      return;
    case kDpCtrl:
      if ((select_ & 0xF) == 0) {
        const uint32_t requests = kCdbgPwrUpReq | kCsysPwrUpReq;
        // Changing either request bit restarts the acknowledge delay.
        if ((value & requests) != (ctrl_ & requests)) power_reads_ = 0;
        ctrl_ = value & kCtrlWritable;
      } else if ((select_ & 0xF) == 1) {
        // Only bits 8-9 are stored; writes to other banks are ignored.
        dlcr_ = value & 0x300;
      }
      return;
    case kDpSelect:
      select_ = value;
      return;
    default:
      return;
  }
}

}  // namespace ostrella::sim
