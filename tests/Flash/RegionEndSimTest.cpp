// The STM32F1's own algorithm running on the simulated chip, told to program pages of 3 KiB over
// its 2 KiB sectors: the 512 KiB flash is no whole number of such pages, so an image that ends
// at the flash's last byte needs a short last page. The controller refuses to program a half-word
// that is not erased, and there is no flash past the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Flash/FlashMemory.h"
#include "core/Targets/BuiltInTargets.h"
#include "tests/Flash/SimRig.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using test::RandomBytes;

constexpr uint32_t kFlash = 0x08000000;
constexpr uint32_t kFlashSize = 0x80000;
constexpr uint32_t kPage = 0xC00;

// The built-in STM32F103RC with its algorithm told another page size.
std::shared_ptr<const TargetBase> F103WithPagesOf(uint32_t page) {
  const auto built_in = BuiltInTargets::Targets().Find("STM32F103RC");
  auto algo = std::make_shared<FlashAlgo>(*built_in->FlashAlgo());
  algo->PageSize = page;
  algo->MinProgramLength = page;
  std::vector<std::shared_ptr<MemoryRegion>> regions;
  for (const auto& region : built_in->MemoryMap().Regions()) {
    if (const auto flash = std::dynamic_pointer_cast<FlashRegion>(region)) {
      auto copy = std::make_shared<FlashRegion>(*flash);
      copy->Algo = algo;
      copy->PageSize = page;
      regions.push_back(std::move(copy));
    } else {
      regions.push_back(std::make_shared<RamRegion>(dynamic_cast<const RamRegion&>(*region)));
    }
  }
  return std::make_shared<CommonTarget>("STM32F103RC", MemoryMap(std::move(regions)),
                                        std::move(algo));
}

TEST(RegionEndSimTest, AnImageEndingAtTheFlashsLastByteIsProgrammedAndVerified) {
  ScopedLogCapture capture(LogLevel::Information);
  test::SimRig rig(sim::Preset::Stm32F103Rc, sim::MakeStm32F1FlashSystem());
  const std::vector<uint8_t> old = RandomBytes(0x10000, 99);
  const uint32_t old_start = kFlash + kFlashSize - 0x10000;
  rig.Controller().WriteFlash(old_start, old);
  // Inside the page before the last (0x0807BC00-0x0807F7FF), in the sector 0x0807C000.
  const uint32_t address = kFlash + 0x7C010;
  const auto data = RandomBytes(kFlash + kFlashSize - address, 1);

  FlashMemory runner(rig.Core(), F103WithPagesOf(kPage));
  runner.Init(FlashOperations::PROGRAM);
  std::vector<std::string> lines;
  runner.AppendLog = [&](const std::string& line) { lines.push_back(line); };
  runner.Program(data, address, FlashEraseModes::SECTOR);
  runner.Cleanup();

  EXPECT_EQ(lines.back(), "数据校验成功");
  EXPECT_EQ(rig.Flash(address, data.size()), data);
  // The page in front of the data reaches back into the sector 0x0807B800, erased whole; the
  // old firmware before it is kept.
  EXPECT_EQ(rig.Flash(kFlash + 0x7B800, 0x810), std::vector<uint8_t>(0x810, 0xFF));
  EXPECT_EQ(rig.Flash(old_start, 0xB800), std::vector<uint8_t>(old.begin(), old.begin() + 0xB800));
  EXPECT_EQ(rig.Controller().Counters().sector_erases, 9u);
}

}  // namespace
}  // namespace ostrella
