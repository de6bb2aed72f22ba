#include <gtest/gtest.h>

#include <QLocale>
#include <vector>

#include "app/ViewModels/DeviceSelectionViewModel.h"
#include "tests/app/common/ScopedDefaultLocale.h"
#include "tests/app/common/TestCatalogue.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using test::TestDevice;

// Under the C locale the chooser still sorts linguistically, by the root collation: letters
// before case, and where texts differ in case alone, small letters first. Code points would put
// every capital first: "NXP" before "Nordic", "NRF52840" before "nrf52840".
TEST(ChooserOrderTest, TheCLocaleSortsByTheRootCollationNotByCodePoints) {
  // The locale of LANG=C, C.UTF-8 and POSIX.
  const test::ScopedDefaultLocale locale(QLocale::c());
  ASSERT_EQ(QLocale().language(), QLocale::C);
  test::TempDir dir;
  const PackManager packs = test::MakeCatalogue(
      dir.Path() / "packs", {
                                TestDevice("NXP", "LPC55S69", "Cortex-M33"),
                                TestDevice("STMicroelectronics", "stm32f103", "Cortex-M3"),
                                TestDevice("Nordic Semiconductor", "NRF52840", "Cortex-M4"),
                                TestDevice("STMicroelectronics", "STM32F030", "Cortex-M0"),
                                TestDevice("Nordic Semiconductor", "nrf52840", "Cortex-M4"),
                                TestDevice("nordic", "nRF51822", "Cortex-M0"),
                            });
  const DeviceSelectionViewModel vm(packs, std::nullopt);
  const struct {
    const char* vendor;
    const char* name;
  } expected[] = {
      {"nordic", "nRF51822"},
      {"Nordic Semiconductor", "nrf52840"},
      {"Nordic Semiconductor", "NRF52840"},
      {"NXP", "LPC55S69"},
      {"STMicroelectronics", "STM32F030"},
      {"STMicroelectronics", "stm32f103"},
  };
  ASSERT_EQ(vm.DeviceList().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(vm.DeviceList()[i]->Vendor(), expected[i].vendor) << i;
    EXPECT_EQ(vm.DeviceList()[i]->DeviceName(), expected[i].name) << i;
  }
}

}  // namespace
}  // namespace ostrella
