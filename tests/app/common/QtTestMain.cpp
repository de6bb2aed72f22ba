#include <gtest/gtest.h>

#include <QApplication>

#include "core/Utils/Clock.h"
#include "tests/common/VirtualClock.h"

// Every application test process runs on the virtual clock, like the other tests, with one
// QApplication for its whole life (CTest sets QT_QPA_PLATFORM=offscreen). Listing the tests
// needs no platform, so discovery works without one.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ostrella::ScopedClock installed(ostrella::TestClock());
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}

// Unicorn's code bitmap, as in the other tests' main (the application tests run the simulator).
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
