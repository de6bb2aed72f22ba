#pragma once

#include <chrono>

namespace ostrella {

// The one source of time for the system: a steady clock for time-outs, the wall clock for
// log time stamps, and blocking sleeps. Tests and the simulator install a virtual clock, so
// a 30 s time-out takes microseconds and a run is the same every time.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  virtual void Sleep(Duration duration) = 0;

  // The clock in force for the whole process: the system clock unless one was installed.
  static Clock& Current();
  static Clock& System();
};

// Installs a clock for the process while it lives; restores the previous one after.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// Measures elapsed time on the current clock, for time-outs tested by polling.
class Stopwatch {
 public:
  Stopwatch() : start_(Clock::Current().Now()) {}
  Clock::Duration Elapsed() const { return Clock::Current().Now() - start_; }

 private:
  Clock::TimePoint start_;
};

inline void SleepFor(Clock::Duration duration) { Clock::Current().Sleep(duration); }

}  // namespace ostrella
