#include <gtest/gtest.h>

#include "core/Probes/DapAccess/Interfaces/HidApiUSB.h"
#include "core/Probes/DapAccess/Interfaces/WinUSB.h"

namespace ostrella {
namespace {

// The real hidapi and libusb, on whatever this machine has (often no USB at all): listing
// never throws, and a machine without probes lists none.
TEST(SystemBackendsTest, EnumerateWithoutThrowing) {
  EXPECT_NO_THROW(HidApiUSB::GetAllConnectedInterfaces());
  EXPECT_NO_THROW(WinUSB::GetAllConnectedWinUSBInterfaces());
}

}  // namespace
}  // namespace ostrella
