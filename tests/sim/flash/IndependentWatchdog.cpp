/*
 * Simulates the IWDG's registers and its countdown in nanoseconds. KR writes start, reload or
 * unlock it; PR, RLR and WINR accept a write only while unlocked and while no earlier update of
 * that register is pending, and each accepted write starts an update timer that shows in SR.
 * `Advance` first drains the update timers and then, unless the watchdog is stopped or frozen,
 * turns elapsed time into prescaler ticks, carrying the remainder over. When the ticks reach the
 * counter, `Expire` resets the watchdog before calling the expiry handler, and `TimeToNextEvent`
 * predicts that moment from the same tick arithmetic.
 */
#include "tests/sim/flash/IndependentWatchdog.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/Utils/Exceptions.h"
#include "tests/sim/flash/RegisterLanes.h"

namespace ostrella::sim {

namespace {

constexpr uint32_t kKeyStart = 0xCCCC;
constexpr uint32_t kKeyReload = 0xAAAA;
constexpr uint32_t kKeyUnlock = 0x5555;
constexpr uint32_t kCounterReset = 0xFFF;
// A register update crosses into the LSI domain and takes up to five LSI periods.
constexpr int64_t kUpdateLsiPeriods = 5;

}  // namespace

IndependentWatchdog::IndependentWatchdog(uint32_t base, uint32_t lsi_hz, bool has_window)
    : base_(base), lsi_hz_(lsi_hz), has_window_(has_window) {
  // A zero frequency would divide by zero in TickNs and UpdateNs.
  if (lsi_hz == 0) throw ArgumentOutOfRangeError("lsi_hz", "must be positive");
}

void IndependentWatchdog::SetHardwareModeQuery(std::function<bool()> query) {
  hardware_mode_ = std::move(query);
  // The hardware watchdog starts as soon as the query is installed, not only at the next reset.
  if (hardware_mode_ && hardware_mode_() && !running_) {
    running_ = true;
    counter_ = kCounterReset;
    tick_progress_ns_ = 0;
  }
}

int64_t IndependentWatchdog::TickNs() const {
  // Dividers 4, 8, ... 256; every PR value from 6 up divides by 256.
  const int64_t divider = int64_t{4} << std::min<uint32_t>(pr_, 6);
  return divider * 1'000'000'000 / lsi_hz_;
}

int64_t IndependentWatchdog::UpdateNs() const {
  // At 32 kHz this is 5e9 / 32000 = 156250 ns.
  return kUpdateLsiPeriods * 1'000'000'000 / lsi_hz_;
}

bool IndependentWatchdog::Read(uint32_t offset, unsigned size, uint32_t& value) {
  if (offset >= Size()) return false;
  uint32_t word = 0;
  // The word is chosen by its aligned offset, and a narrower read takes its lanes out of it.
  switch (offset & ~3u) {
    case kPr:
      word = pr_;
      break;
    case kRlr:
      word = rlr_;
      break;
    case kSr:
      word = (pr_update_ns_ > 0 ? kSrPvu : 0) | (rlr_update_ns_ > 0 ? kSrRvu : 0) |
             (winr_update_ns_ > 0 ? kSrWvu : 0);
      break;
    case kWinr:
      word = has_window_ ? winr_ : 0;
      break;
    default:
      // Unmapped offsets inside the block also read as zero and still count as handled.
      break;  // KR is write-only
  }
  value = FromLanes(word, offset, size);
  return true;
}

bool IndependentWatchdog::Write(uint32_t offset, unsigned size, uint32_t value) {
  if (offset >= Size()) return false;
  const LaneWrite write = ToLanes(offset, size, value);
  switch (offset & ~3u) {
    case kKr: {
      const uint32_t key = write.value & 0xFFFF;
      // Every key other than 0x5555 locks again, including start and reload, so the unlock must
      // come directly before the PR, RLR or WINR write.
      unlocked_ = key == kKeyUnlock;
      // Starting a running watchdog changes nothing and does not reload it.
      if (key == kKeyStart && !running_) {
        running_ = true;
        counter_ = kCounterReset;
        tick_progress_ns_ = 0;
      } else if (key == kKeyReload) {
        // Refreshing above the window is as fatal as running out.
        if (running_ && has_window_ && counter_ > winr_) {
          Expire();
          // The counter is not reloaded here, since Expire has already reset it.
          return true;
        }
        counter_ = rlr_;
      }
      return true;
    }
    case kPr:
      // Writes while locked or while the last update is still pending are dropped.
      if (unlocked_ && pr_update_ns_ == 0) {
        pr_ = write.Merge(pr_) & 0x7;
        pr_update_ns_ = UpdateNs();
      }
      return true;
    case kRlr:
      if (unlocked_ && rlr_update_ns_ == 0) {
        rlr_ = write.Merge(rlr_) & 0xFFF;
        rlr_update_ns_ = UpdateNs();
      }
      return true;
    case kWinr:
      if (has_window_ && unlocked_ && winr_update_ns_ == 0) {
        winr_ = write.Merge(winr_) & 0xFFF;
        winr_update_ns_ = UpdateNs();
        // Writing the window also reloads the counter.
        if (running_) counter_ = rlr_;
      }
      return true;
    default:
      // Writes to unmapped offsets are accepted and ignored.
      return true;
  }
}

void IndependentWatchdog::Advance(std::chrono::nanoseconds elapsed) {
  const int64_t ns = elapsed.count();
  if (ns <= 0) return;
  pr_update_ns_ = std::max<int64_t>(0, pr_update_ns_ - ns);
  rlr_update_ns_ = std::max<int64_t>(0, rlr_update_ns_ - ns);
  winr_update_ns_ = std::max<int64_t>(0, winr_update_ns_ - ns);
  // The update timers drain even while the counter is stopped or frozen.
  if (!running_ || Frozen()) return;
  tick_progress_ns_ += ns;
  const int64_t tick = TickNs();
  // With 125 us ticks, 300 us of progress gives 2 ticks and carries 50 us into the next call.
  const int64_t ticks = tick_progress_ns_ / tick;
  tick_progress_ns_ %= tick;
  if (ticks == 0) return;
  // The watchdog expires on the tick that takes the counter to zero; with counter 1, one tick
  // expires it. Time past the expiry is dropped, so one Advance causes at most one expiry.
  if (ticks >= static_cast<int64_t>(counter_)) {
    Expire();
    return;
  }
  counter_ -= static_cast<uint32_t>(ticks);
}

void IndependentWatchdog::Expire() {
  ++expiries_;
  // Resetting first means the handler, which may reset the whole chip, sees the watchdog already
  // back in its reset state.
  Reset();
  if (on_expiry_) on_expiry_();
}

void IndependentWatchdog::Reset() {
  // Only the hardware-mode answer decides whether it runs after reset; expiries_ and the halted
  // flag survive.
  running_ = hardware_mode_ && hardware_mode_();
  unlocked_ = false;
  counter_ = kCounterReset;
  pr_ = 0;
  rlr_ = kCounterReset;
  winr_ = kCounterReset;
  tick_progress_ns_ = 0;
  pr_update_ns_ = 0;
  rlr_update_ns_ = 0;
  winr_update_ns_ = 0;
}

std::chrono::nanoseconds IndependentWatchdog::TimeToNextEvent() const {
  int64_t next = std::numeric_limits<int64_t>::max();
  for (int64_t update : {pr_update_ns_, rlr_update_ns_, winr_update_ns_}) {
    if (update > 0) next = std::min(next, update);
  }
  if (running_ && !Frozen()) {
    // A counter of 0, loaded from an RLR of 0, still needs one tick, matching Advance. At 32 kHz
    // and PR 0 a full counter gives 4095 × 125 us, less any progress already made on the current
    // tick.
    const int64_t ticks = std::max<int64_t>(counter_, 1);
    next = std::min(next, ticks * TickNs() - tick_progress_ns_);
  }
  return std::chrono::nanoseconds(next);
}

}  // namespace ostrella::sim
