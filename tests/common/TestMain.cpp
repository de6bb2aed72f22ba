#include <gtest/gtest.h>

#include "core/Utils/Clock.h"
#include "tests/common/VirtualClock.h"

// Every test process runs on a virtual clock: sleeps and time-outs cost no real time.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ostrella::ScopedClock installed(ostrella::TestClock());
  return RUN_ALL_TESTS();
}
