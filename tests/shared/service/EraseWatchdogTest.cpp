#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shared/FlashOperationService.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/shared/service/SimBench.h"
#include "tests/sim/flash/Stm32H7FlashController.h"

namespace ostrella {
namespace {

using H7 = sim::Stm32H7FlashController;

// The erase operation on an STM32H743 whose option bytes select the hardware watchdog (IWDG1):
// it runs from every reset with a period of 512 ms, while the device's own algorithm erases
// both banks in one call of about 26 s without refreshing it.
TEST(EraseWatchdogTest, TheStm32H743ErasesWholeWithItsHardwareWatchdogOn) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const ScopedLogCapture capture(LogLevel::Information);
  const test::TempDir packs;
  test::WriteRealPack(packs.Path() / "Keil.STM32H7xx_DFP.pack", testdata,
                      "Keil.STM32H7xx_DFP.pdsc");
  test::SimBench bench;
  const test::SimBoard& board = bench.Plug(sim::Preset::Stm32H743, sim::ProbeFlavour::Bulk);
  auto& flash = dynamic_cast<H7&>(board.Flash());
  flash.SetOptionStatus(sim::Stm32H7FlashOptions{}.option_status & ~H7::kOptsrIwdg1Sw);
  // As from power-on with these option bytes: the watchdog already runs.
  board.Chip().SystemReset();
  const sim::IndependentWatchdog& watchdog = board.Chip().Flash().Watchdog();
  ASSERT_TRUE(watchdog.Running());

  FlashOperationService service(test::SimBench::Environment(packs.Path()));
  FlashOperationService::FlashOptions erase;
  erase.TargetDeviceName = "STM32H743VITx";
  erase.OperationKind = "erase";
  std::vector<std::string> lines;
  // Until the operation's own reset the watchdog keeps resetting the chip as it would any
  // firmware; from the erase on it must not.
  uint64_t expiries_before_erase = 0;
  erase.LogHandler = [&](const std::string& line) {
    lines.push_back(line);
    if (line == "开始擦除芯片...") expiries_before_erase = watchdog.Expiries();
  };
  const std::string failure = test::SimBench::RunToEnd(service, erase);

  EXPECT_EQ(failure, "");
  EXPECT_EQ(watchdog.Expiries(), expiries_before_erase) << "the watchdog reset the chip";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Flash操作完成");
  EXPECT_EQ(board.ReadFlash(H7::kFlashBase, flash.FlashSize()),
            std::vector<uint8_t>(flash.FlashSize(), 0xFF));
}

}  // namespace
}  // namespace ostrella
