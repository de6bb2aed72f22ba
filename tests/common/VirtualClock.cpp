/*
 * Keeps elapsed virtual time as an atomic count that only Sleep and Advance raise; Now gives it as
 * a time point from zero, and WallNow adds it to a fixed wall origin.
 */
#include "tests/common/VirtualClock.h"

namespace ostrella {

VirtualClock::VirtualClock(std::chrono::system_clock::time_point wall_origin)
    : wall_origin_(wall_origin) {}

Clock::TimePoint VirtualClock::Now() { return TimePoint(Elapsed()); }

std::chrono::system_clock::time_point VirtualClock::WallNow() {
  // duration_cast truncates to system_clock's resolution.
  return wall_origin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(Elapsed());
}

void VirtualClock::Sleep(Duration duration) { Advance(duration); }

void VirtualClock::Advance(Duration duration) {
  // Zero and negative durations are ignored, so time never goes back.
  if (duration.count() > 0) elapsed_ns_.fetch_add(duration.count(), std::memory_order_acq_rel);
}

Clock::Duration VirtualClock::Elapsed() const {
  return Duration(elapsed_ns_.load(std::memory_order_acquire));
}

VirtualClock& TestClock() {
  // A function-local static, constructed once on the first call, even when several threads make
  // it.
  static VirtualClock clock;
  return clock;
}

}  // namespace ostrella
