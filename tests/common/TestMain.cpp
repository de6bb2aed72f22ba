#include <gtest/gtest.h>

#include "core/Utils/Clock.h"
#include "tests/common/VirtualClock.h"

// Every test process runs on a virtual clock: sleeps and time-outs cost no real time.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ostrella::ScopedClock installed(ostrella::TestClock());
  return RUN_ALL_TESTS();
}

// Unicorn keeps a code bitmap of its own when emulated code writes data into a page that holds
// code (a flash algorithm's static word) and does not free it on close; the leak is Unicorn's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
