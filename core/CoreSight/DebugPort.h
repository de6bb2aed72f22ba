#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/CoreSight/APAddress.h"
#include "core/CoreSight/AccessPortMap.h"
#include "core/Logging/ILogger.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Probes/DapAccess/DelayResult.h"

namespace ostrella {

// DP_IDR, decoded.
struct DPIDR {
  uint32_t Raw = 0;
  uint32_t PartNumber = 0;  // bits 27:20
  uint32_t Version = 0;     // bits 15:12
  uint32_t Revision = 0;    // bits 31:28
  bool MinDp = false;       // bit 16

  static DPIDR Decode(uint32_t raw);
};

// The target's ADIv5 serial-wire debug port, driven through one open probe: the connection
// sequence, power-up, SELECT kept in step with the register addressed, debug-port and
// access-port register access, and recovery after a target reset. It also holds what
// discovery found: the access-port addresses and the access-port objects.
//
// Debug-port addresses may carry a DPBANKSEL in bits 7:4 (only CTRL/STAT at 0x4 is banked).
// Access-port addresses carry APSEL in bits 31:24 and the register offset in bits 7:0.
class DebugPort {
 public:
  static constexpr uint32_t CSYSPWRUPACK = 0x80000000;
  static constexpr uint32_t CSYSPWRUPREQ = 0x40000000;
  static constexpr uint32_t CDBGPWRUPACK = 0x20000000;
  static constexpr uint32_t CDBGPWRUPREQ = 0x10000000;
  static constexpr uint32_t MASKLANE = 0x00000F00;
  static constexpr uint32_t TRNNORMAL = 0x00000000;
  static constexpr uint32_t SELECT_AP_MASK = 0xFF0000F0;
  static constexpr uint32_t SELECT_DPBANKSEL_MASK = 0x0000000F;
  // STKCMPCLR, STKERRCLR, WDERRCLR and ORUNERRCLR; DAPABORT is never written.
  static constexpr uint32_t ABORT_CLEAR_STICKY = 0x1E;

  static constexpr uint32_t DP_IDR = 0x0;
  static constexpr uint32_t DP_ABORT = 0x0;
  static constexpr uint32_t DP_CTRL_STAT = 0x4;
  static constexpr uint32_t DP_SELECT = 0x8;
  static constexpr uint32_t DP_RDBUFF = 0xC;

  // The probe must outlive the debug port.
  explicit DebugPort(DapAccessCmsisDap& probe);
  ~DebugPort();
  DebugPort(const DebugPort&) = delete;
  DebugPort& operator=(const DebugPort&) = delete;

  DapAccessCmsisDap& Probe() const { return probe_; }

  // Connects over SWD and brings the debug port up.
  void Init();
  // Line reset, JTAG-to-SWD switch, line reset, idle cycles.
  void InitSequence();
  DPIDR ReadIdCode();
  bool ClearStickyErr();
  // True when both power-up acknowledges were seen within 5 seconds.
  bool PowerUpDebug();
  void Flush();

  DelayResult<uint32_t> ReadDP(uint32_t address, bool now);
  bool WriteDP(uint32_t address, uint32_t value);
  DelayResult<uint32_t> ReadAP(uint32_t address, bool now);
  bool WriteAP(uint32_t address, uint32_t value);
  // Never raises: a failed block read is logged and gives fewer words (none) than asked for.
  // The failure is kept for TakeBlockReadFailure.
  DelayResult<std::vector<uint32_t>> ReadApMultiple(uint32_t address, int32_t count, bool now);
  // The failure that the last block read swallowed, if any; taking it clears it. The caller
  // that gets a short result runs the error handling with it (a FAULT's sticky errors are
  // cleared there) and raises it, so that the user learns why the read failed.
  std::exception_ptr TakeBlockReadFailure();
  void WriteApMultiple(uint32_t address, const std::vector<uint32_t>& words);

  bool SelectAP(uint32_t address);
  void SetDpBankSel(uint32_t address);
  void WriteDpSelect(uint32_t mask, uint32_t value);

  // Called when a transfer failed: the cached selections are no longer to be trusted, and
  // after an ACK FAULT the sticky errors are cleared.
  void HandleError(const std::exception& failure);

  // Waits for the debug port to answer again after a target reset.
  void PostResetRecovery();
  // A hardware reset through the probe, then PostResetRecovery.
  void Reset();

  // Changes whenever writes queued earlier may not have reached the chip or a register
  // selection is no longer known: after any abort of the probe's transfer queue and after
  // every failure handled here. Caches of chip registers compare it with the value they
  // were filled under.
  uint64_t CacheEpoch() const;

  // The last value written to SELECT, while it is still known to be in the chip.
  std::optional<uint32_t> CachedSelect() const;

  const std::vector<std::shared_ptr<const APAddressBase>>& ApAddresses() const {
    return ap_addresses_;
  }
  void SetApAddresses(std::vector<std::shared_ptr<const APAddressBase>> addresses) {
    ap_addresses_ = std::move(addresses);
  }
  AccessPortMap& Aps() { return aps_; }
  const AccessPortMap& Aps() const { return aps_; }

 private:
  // The read's value now, or a deferred read that runs the error handling when it fails.
  DelayResult<uint32_t> Completed(DelayResult<uint32_t> inner, bool now);
  void InvalidateSelect();
  void KeepBlockReadFailure(const std::exception& failure);

  DapAccessCmsisDap& probe_;
  std::shared_ptr<ILogger> logger_;
  std::vector<std::shared_ptr<const APAddressBase>> ap_addresses_;
  AccessPortMap aps_;
  std::optional<uint32_t> select_cache_;
  uint64_t select_epoch_ = 0;
  uint64_t invalidations_ = 0;
  bool clearing_sticky_errors_ = false;
  std::exception_ptr block_read_failure_;
};

}  // namespace ostrella
