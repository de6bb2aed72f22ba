/*
 * Drives the target's debug port through one probe: connection, power-up, debug- and access-port
 * register transfers, and recovery after a target reset. Each DP or AP access takes the probe
 * lock. It first brings SELECT in step through WriteDpSelect, which skips the write when the
 * cached SELECT already holds the wanted fields, and then queues the transfer. A failure passes
 * through HandleError before the exception goes on: the SELECT cache is dropped by raising the
 * cache epoch, and sticky errors are cleared after an ACK FAULT. Deferred reads apply the same
 * handling at the moment their value is taken.
 */
#include "core/CoreSight/DebugPort.h"

#include <chrono>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "core/CoreSight/AccessPort.h"
#include "core/Logging/LogManager.h"
#include "core/Utils/Clock.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {
namespace {

// Both timeouts bound loops that poll CTRL/STAT with no pause between reads.
constexpr auto kPowerUpTimeout = std::chrono::seconds(5);
constexpr auto kResetRecoveryTimeout = std::chrono::seconds(2);
constexpr int32_t kSwd = 1;
constexpr int32_t kJtag = 2;

// Only CTRL/STAT, with low nibble 0x4, is banked; 0x0, 0x8 and 0xC answer the same in every bank.
// Example: 0x24 gives reg 0x4, so SetDpBankSel puts bank 2 in SELECT before the access.
bool IsBankedDpAddress(uint32_t address) {
  const uint32_t reg = address & 0xF;
  return reg != 0x0 && reg != 0x8 && reg != 0xC;
}

}  // namespace

DPIDR DPIDR::Decode(uint32_t raw) {
  DPIDR idr;
  idr.Raw = raw;
  idr.PartNumber = (raw >> 20) & 0xFF;
  idr.Version = (raw >> 12) & 0xF;
  idr.Revision = (raw >> 28) & 0xF;
  idr.MinDp = (raw & 0x00010000) != 0;
  return idr;
}

DebugPort::DebugPort(DapAccessCmsisDap& probe)
    : probe_(probe), logger_(LogManager::GetLogger<DebugPort>()) {}

DebugPort::~DebugPort() = default;

// The ID register is read straight after the switch sequence because an SWD debug port leaves its
// reset state only through a DPIDR read. The sticky-error clear that follows also drops any SELECT
// cached from before.
void DebugPort::Init() {
  probe_.Connect(kSwd);
  InitSequence();
  ReadIdCode();
  ClearStickyErr();
}

void DebugPort::InitSequence() {
  probe_.SwjSequence(51, -1);
  probe_.SwjSequence(16, 0xE79E);
  probe_.SwjSequence(51, -1);
  probe_.SwjSequence(8, 0);
}

DPIDR DebugPort::ReadIdCode() {
  const uint32_t raw = probe_.ReadDP(DP_IDR, true).Value();
  logger_->LogDebug("DPConnector read DP_IDR = 0x" + HexUpper(raw, 8));
  return DPIDR::Decode(raw);
}

// ABORT at 0x0 is not banked, so its write needs no SELECT update. Under JTAG nothing is written
// and the result is true; any other mode gives false.
bool DebugPort::ClearStickyErr() {
  InvalidateSelect();
  const auto mode = probe_.GetSwjMode();
  if (mode == kSwd) {
    // The ABORT write goes through WriteDP, whose failure handling lands here again; while
    // the write is under way a failure of it must not start another one.
    if (clearing_sticky_errors_) return true;
    clearing_sticky_errors_ = true;
    try {
      WriteDP(DP_ABORT, ABORT_CLEAR_STICKY);
    } catch (...) {
      clearing_sticky_errors_ = false;
      throw;
    }
    clearing_sticky_errors_ = false;
    return true;
  }
  return mode == kJtag;
}

bool DebugPort::PowerUpDebug() {
  // A timeout gives false. A failed read is not caught here; it leaves through ReadDP after that
  // method's recovery.
  WriteDP(DP_CTRL_STAT, CSYSPWRUPREQ | CDBGPWRUPREQ | MASKLANE | TRNNORMAL);
  const Stopwatch stopwatch;
  while (stopwatch.Elapsed() < kPowerUpTimeout) {
    const uint32_t value = ReadDP(DP_CTRL_STAT, true).Value();
    if ((value & (CSYSPWRUPACK | CDBGPWRUPACK)) == (CSYSPWRUPACK | CDBGPWRUPACK)) return true;
  }
  return false;
}

// Queued writes can fail only when the queue is flushed, so their failure gets the same recovery
// here.
void DebugPort::Flush() {
  try {
    probe_.Flush();
  } catch (const std::exception& failure) {
    HandleError(failure);
    throw;
  }
}

DelayResult<uint32_t> DebugPort::Completed(DelayResult<uint32_t> inner, bool now) {
  // With now, the value is taken while still inside the caller's try block, so a failure is
  // recovered there. The callback captures this, so the debug port must outlive a deferred result.
  if (now) return DelayResult<uint32_t>::FromValue(inner.Value());
  // A deferred read fails when its value is taken; the recovery must happen then too.
  return DelayResult<uint32_t>::FromCallback([this, inner]() {
    try {
      return inner.Value();
    } catch (const std::exception& failure) {
      HandleError(failure);
      throw;
    }
  });
}

// The probe is always asked for a deferred read, and Completed decides when the value is taken.
// Only the low four bits go to the probe, because bits 7:4 have already become DPBANKSEL.
DelayResult<uint32_t> DebugPort::ReadDP(uint32_t address, bool now) {
  if ((address & 0x3) != 0) throw Exception("DP address must be word aligned");
  std::lock_guard lock(probe_.ProbeLock());
  try {
    SetDpBankSel(address);
    auto inner = probe_.ReadDP(address & 0xF, false);
    return Completed(std::move(inner), now);
  } catch (const std::exception& failure) {
    HandleError(failure);
    throw;
  }
}

bool DebugPort::WriteDP(uint32_t address, uint32_t value) {
  if ((address & 0x3) != 0) throw ArgumentError("DP address must be word aligned");
  std::lock_guard lock(probe_.ProbeLock());
  try {
    SetDpBankSel(address);
    probe_.WriteDP(address & 0xF, value);
  } catch (const std::exception& failure) {
    HandleError(failure);
    throw;
  }
  return true;
}

DelayResult<uint32_t> DebugPort::ReadAP(uint32_t address, bool now) {
  // The selection and the access it is made for stay together: no transfer of another
  // caller may come between them.
  std::lock_guard lock(probe_.ProbeLock());
  try {
    SelectAP(address);
    auto inner = probe_.ReadAP(address, false);
    return Completed(std::move(inner), now);
  } catch (const std::exception& failure) {
    HandleError(failure);
    throw;
  }
}

bool DebugPort::WriteAP(uint32_t address, uint32_t value) {
  std::lock_guard lock(probe_.ProbeLock());
  SelectAP(address);
  probe_.WriteAP(address, value);
  return true;
}

DelayResult<std::vector<uint32_t>> DebugPort::ReadApMultiple(uint32_t address, int32_t count,
                                                             bool now) {
  std::optional<DelayResult<std::vector<uint32_t>>> inner;
  {
    std::lock_guard lock(probe_.ProbeLock());
    // The failure kept from an earlier block read is cleared here, so it is lost if it was never
    // taken.
    block_read_failure_ = nullptr;
    try {
      SelectAP(address);
      inner = probe_.ReadApMultiple(address, count, false);
    } catch (const std::exception& failure) {
      KeepBlockReadFailure(failure);
    }
  }
  // An empty inner means queueing already failed, so the result is an empty vector. Neither path
  // runs HandleError; recovery is left to whoever takes the kept failure.
  auto produce = [this, inner]() -> std::vector<uint32_t> {
    if (!inner) return {};
    try {
      return inner->Value();
    } catch (const std::exception& failure) {
      KeepBlockReadFailure(failure);
      return {};
    }
  };
  if (now) return DelayResult<std::vector<uint32_t>>::FromValue(produce());
  return DelayResult<std::vector<uint32_t>>::FromCallback(std::move(produce));
}

std::exception_ptr DebugPort::TakeBlockReadFailure() {
  std::lock_guard lock(probe_.ProbeLock());
  return std::exchange(block_read_failure_, nullptr);
}

// std::current_exception needs an active handler, so this must only be called from inside a catch
// block.
void DebugPort::KeepBlockReadFailure(const std::exception& failure) {
  logger_->LogError("Exception occurred", &failure);
  std::lock_guard lock(probe_.ProbeLock());
  block_read_failure_ = std::current_exception();
}

void DebugPort::WriteApMultiple(uint32_t address, const std::vector<uint32_t>& words) {
  std::lock_guard lock(probe_.ProbeLock());
  try {
    SelectAP(address);
    probe_.WriteApMultiple(address, words);
  } catch (const std::exception& failure) {
    HandleError(failure);
    throw;
  }
}

bool DebugPort::SelectAP(uint32_t address) {
  std::lock_guard lock(probe_.ProbeLock());
  WriteDpSelect(SELECT_AP_MASK, address & SELECT_AP_MASK);
  return true;
}

void DebugPort::SetDpBankSel(uint32_t address) {
  if (IsBankedDpAddress(address)) {
    WriteDpSelect(SELECT_DPBANKSEL_MASK, (address >> 4) & SELECT_DPBANKSEL_MASK);
  }
}

// Example: with cached 0x02000012, SelectAP for 0x010000F4 gives (0x02000012 & ~0xFF0000F0) |
// 0x010000F0 = 0x010000F2. Only APSEL and the AP bank change, and DPBANKSEL 2 is kept. Without a
// valid cache, the fields outside mask are written as zero. SELECT at 0x8 is not banked, so
// WriteDP does not come back here.
void DebugPort::WriteDpSelect(uint32_t mask, uint32_t value) {
  uint32_t select = value;
  if (const auto cached = CachedSelect()) {
    select = (*cached & ~mask) | value;
    if (select == *cached) return;
  }
  WriteDP(DP_SELECT, select);
  select_cache_ = select;
  select_epoch_ = CacheEpoch();
}

// typeid compares exact types, so an exception of a class derived from TransferFaultError does not
// start the sticky-error clear.
void DebugPort::HandleError(const std::exception& failure) {
  // Whatever failed, queued writes (a SELECT among them) may not have reached the chip.
  InvalidateSelect();
  if (typeid(failure) == typeid(DAPAccessIntf::TransferFaultError)) ClearStickyErr();
}

void DebugPort::PostResetRecovery() {
  const Stopwatch stopwatch;
  // Attempt 0 only flushes after a failed read, attempt 1 also warns, and from attempt 2 every
  // failure runs Init again. A read that succeeds without both request bits set still uses up an
  // attempt, since continue runs ++attempt. On timeout an error is logged and nothing is raised.
  for (int attempt = 0; stopwatch.Elapsed() < kResetRecoveryTimeout; ++attempt) {
    try {
      const uint32_t value = ReadDP(DP_CTRL_STAT, true).Value();
      if ((value & (CSYSPWRUPREQ | CDBGPWRUPREQ)) == (CSYSPWRUPREQ | CDBGPWRUPREQ)) return;
      continue;
    } catch (const DAPAccessIntf::TransferError&) {
      try {
        probe_.Flush();
      } catch (const DAPAccessIntf::TransferError&) {
        // The queue was just aborted; the reconnect below starts it afresh.
      }
    }
    if (attempt == 1) {
      logger_->LogWarning("DAP is not accessible after reset; attempting reconnect");
    } else if (attempt >= 2) {
      try {
        Init();
      } catch (const std::exception& failure) {
        logger_->LogDebug(std::string("reconnect after reset failed: ") + failure.what());
      }
    }
  }
  logger_->LogError("DAP is not accessible after reset followed by attempted reconnect");
}

void DebugPort::Reset() {
  probe_.Reset();
  PostResetRecovery();
}

// invalidations_ only rises, through InvalidateSelect. A cache filled under a different sum is
// therefore treated as stale.
uint64_t DebugPort::CacheEpoch() const { return probe_.QueueResetCount() + invalidations_; }

std::optional<uint32_t> DebugPort::CachedSelect() const {
  if (select_cache_ && select_epoch_ == CacheEpoch()) return select_cache_;
  return std::nullopt;
}

void DebugPort::InvalidateSelect() {
  select_cache_.reset();
  ++invalidations_;
}

}  // namespace ostrella
