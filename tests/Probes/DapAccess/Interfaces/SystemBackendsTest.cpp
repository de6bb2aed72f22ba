#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/HidApiUSB.h"
#include "core/Probes/DapAccess/Interfaces/HidBackend.h"
#include "core/Probes/DapAccess/Interfaces/UsbBackend.h"
#include "core/Probes/DapAccess/Interfaces/WinUSB.h"

namespace ostrella {
namespace {

// The real hidapi and libusb, on whatever this machine has (often no USB at all): listing
// never throws, and a machine without probes lists none.
TEST(SystemBackendsTest, EnumerateWithoutThrowing) {
  EXPECT_NO_THROW(HidApiUSB::GetAllConnectedInterfaces());
  EXPECT_NO_THROW(WinUSB::GetAllConnectedWinUSBInterfaces());
}

// hidapi replaces one process-wide error text in every listing and failed open; two threads
// doing that at once free it twice. Each round lists, opens every device listed (which fails
// without permission to its node, again through the error text), opens a path that is not
// there and reads the failure's text; the bulk listing runs alongside. The sanitizer build
// catches a double free or a use after free at once; the plain build usually crashes.
TEST(SystemBackendsTest, TwoThreadsListAndOpenAtOnceWithoutCorruptingTheLibraries) {
  constexpr int kRounds = 500;
  auto work = [] {
    for (int round = 0; round < kRounds; ++round) {
      for (const HidDeviceInfo& entry : HidBackend::System().Enumerate()) {
        std::string error;
        HidBackend::System().OpenPath(entry.path, error);
      }
      std::string error;
      EXPECT_EQ(HidBackend::System().OpenPath("/dev/ostrella-no-such-device", error), nullptr);
      EXPECT_FALSE(error.empty());
      UsbBackend::System().ListDevices();
    }
  };
  std::thread other(work);
  work();
  other.join();
}

}  // namespace
}  // namespace ostrella
