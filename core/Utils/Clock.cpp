/*
 * Supplies the real clock and a process-wide slot for a replacement. Current returns the installed
 * clock if there is one, else the static SystemClock, whose steady time is cast to nanoseconds.
 */
#include "core/Utils/Clock.h"

#include <atomic>
#include <thread>

namespace ostrella {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() override {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
  }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::now();
  }
  void Sleep(Duration duration) override { std::this_thread::sleep_for(duration); }
};

std::atomic<Clock*>& Installed() {
  static std::atomic<Clock*> installed{nullptr};
  return installed;
}

}  // namespace

Clock& Clock::System() {
  static SystemClock clock;
  return clock;
}

Clock& Clock::Current() {
  Clock* clock = Installed().load(std::memory_order_acquire);
  return clock ? *clock : System();
}

// Each ScopedClock restores whatever was installed when it was built, so nested scopes must end in
// reverse order.
ScopedClock::ScopedClock(Clock& clock)
    : previous_(Installed().exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClock::~ScopedClock() { Installed().store(previous_, std::memory_order_release); }

}  // namespace ostrella
