/*
 * Checks that a VirtualClock installed through ScopedClock drives Stopwatch and SleepFor without
 * real waiting, and that the previous clock comes back when the scope ends.
 */
#include "core/Utils/Clock.h"

#include <gtest/gtest.h>

#include "tests/common/VirtualClock.h"

namespace ostrella {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, VirtualClockAdvancesOnlyWhenTold) {
  VirtualClock clock;
  ScopedClock installed(clock);
  Stopwatch watch;
  EXPECT_EQ(watch.Elapsed(), 0ns);
  SleepFor(30s);  // a 30 s time-out costs no real time
  EXPECT_EQ(watch.Elapsed(), 30s);
  clock.Advance(5ms);
  EXPECT_EQ(watch.Elapsed(), 30s + 5ms);
  // A fresh VirtualClock stands for the starting wall time, so the difference is exactly the
  // virtual time slept and advanced.
  EXPECT_EQ(clock.WallNow() - VirtualClock().WallNow(), 30s + 5ms);
}

TEST(ClockTest, ScopedClockRestoresThePreviousOne) {
  Clock& before = Clock::Current();
  {
    VirtualClock clock;
    ScopedClock installed(clock);
    EXPECT_EQ(&Clock::Current(), &clock);
  }
  // Leaving the scope destroys ScopedClock, which reinstates whatever clock was current before.
  EXPECT_EQ(&Clock::Current(), &before);
}

}  // namespace
}  // namespace ostrella
