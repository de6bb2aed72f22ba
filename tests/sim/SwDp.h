#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "tests/sim/AccessPort.h"
#include "tests/sim/SwdWire.h"

namespace ostrella::sim {

// A fault the DP produces instead of the normal answer: from the Nth transfer on (counted from
// 1 since the DP was built), or at AP data accesses whose bus address is `address`; `times`
// transfers in all.
struct SwdFault {
  uint8_t ack = kAckWait;     // kAckWait, kAckFault or kAckNone
  bool parity_error = false;  // a read answers OK with a bad data parity; a write sets WDATAERR
  std::optional<uint64_t> transfer_index;
  std::optional<uint32_t> address;
  int times = 1;  // how often it fires; negative: for ever
};

// The SW-DP of an SWJ-DP (ADIv5): line protocol, DP registers, sticky errors, posted AP reads.
class SwDp final : public SwdWire {
 public:
  struct Config {
    uint32_t dpidr = 0x2BA01477;
    uint32_t targetid = 0;
    // CTRL/STAT reads after a power-up request before its acknowledge shows; negative: never.
    int power_up_reads = 1;
    // A debug port that starts in SWD with its line reset and DPIDR read done (no SWJ
    // sequence needed).
    bool starts_in_swd = false;
  };

  explicit SwDp(Config config);

  // The port answers at `apsel`; absent numbers read as zero.
  void AttachAccessPort(uint8_t apsel, AccessPort& port);

  SwdResult Transfer(uint8_t request, uint32_t& data) override;
  void LineSequence(const uint8_t* bits, unsigned bit_count) override;

  void InjectFault(const SwdFault& fault) { faults_.push_back(fault); }
  void ClearFaults() { faults_.clear(); }
  void SetPowerUpReads(int reads) { config_.power_up_reads = reads; }

  // Read by tests.
  bool SwdSelected() const { return swd_selected_; }
  bool LineResetDone() const { return line_ready_; }
  uint32_t CtrlStat() const;
  uint32_t Select() const { return select_; }
  uint64_t Transfers() const { return transfers_; }
  uint64_t LineResets() const { return line_resets_; }

 private:
  static constexpr uint32_t kOrunDetect = 1u << 0;
  static constexpr uint32_t kStickyOrun = 1u << 1;
  static constexpr uint32_t kStickyCmp = 1u << 4;
  static constexpr uint32_t kStickyErr = 1u << 5;
  static constexpr uint32_t kReadOk = 1u << 6;
  static constexpr uint32_t kWDataErr = 1u << 7;
  static constexpr uint32_t kCdbgRstReq = 1u << 26;
  static constexpr uint32_t kCdbgRstAck = 1u << 27;
  static constexpr uint32_t kCdbgPwrUpReq = 1u << 28;
  static constexpr uint32_t kCdbgPwrUpAck = 1u << 29;
  static constexpr uint32_t kCsysPwrUpReq = 1u << 30;
  static constexpr uint32_t kCsysPwrUpAck = 1u << 31;

  void OnBit(bool bit);
  void CompleteLineReset();
  std::optional<SwdFault> MatchFault(bool ap, uint8_t address);
  SwdResult Answer(uint8_t ack, bool ap, bool read, uint8_t address, uint32_t& data);
  uint32_t ReadDp(uint8_t address);
  void WriteDp(uint8_t address, uint32_t value);
  bool ApRead(uint8_t address, uint32_t& value);
  bool ApWrite(uint8_t address, uint32_t value);
  AccessPort* SelectedAp() const;

  Config config_;
  std::map<uint8_t, AccessPort*> aps_;
  std::vector<SwdFault> faults_;

  bool swd_selected_ = false;
  bool line_ready_ = false;
  // After a line reset only a DPIDR read (or a TARGETSEL write) is answered; anything else
  // locks the port out until the next line reset.
  bool awaiting_idr_ = false;
  unsigned ones_ = 0;
  uint16_t shift_ = 0;
  unsigned pattern_bits_ = 0;

  uint32_t ctrl_ = 0;    // the writable CTRL/STAT bits
  uint32_t sticky_ = 0;  // STICKYORUN, STICKYCMP, STICKYERR, WDATAERR
  bool read_ok_ = false;
  int power_reads_ = 0;  // CTRL/STAT reads since the current power-up request
  uint32_t select_ = 0;
  uint32_t dlcr_ = 0;
  uint32_t read_buffer_ = 0;
  uint32_t last_read_ = 0;  // what the last AP or RDBUFF read returned: RESEND's answer
  uint64_t transfers_ = 0;
  uint64_t line_resets_ = 0;
};

}  // namespace ostrella::sim
