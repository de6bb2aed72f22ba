/*
 * Checks the target model: FlashAlgo defaults, its text form, HasRoutine's address range,
 * MemoryMap's choice of first flash region, and CommonTarget's accessors.
 */
#include <gtest/gtest.h>

#include "core/Targets/TargetBase.h"

namespace ostrella {
namespace {

TEST(TargetModelTest, NewAlgorithmHasTheDefaults) {
  const FlashAlgo algo;
  // A new FlashAlgo needs a minimum program length of 8 and empty instruction and page-buffer
  // lists.
  EXPECT_EQ(algo.MinProgramLength, 8u);
  EXPECT_TRUE(algo.Instructions.empty());
  EXPECT_TRUE(algo.PageBuffers.empty());
  EXPECT_EQ(algo.LoadAddress, 0u);
  EXPECT_EQ(algo.PcEraseAll, 0u);
  EXPECT_FALSE(algo.AnalyzerSupported);
}

// Eight upper-case digits with the leading zeros, only the first page buffer, and the minimum
// program length in decimal; Instructions and the analyzer fields are not shown.
TEST(TargetModelTest, TextFormHasFourteenLines) {
  // PcUnInit stays unset here, so the expected text shows the zero default as 0x00000000.
  FlashAlgo algo;
  algo.Instructions = {0xE00ABE00, 0x12345678};
  algo.LoadAddress = 0x20000000;
  algo.PcInit = 0x2000ABCD;
  algo.PcProgramPage = 0x3;
  algo.PcEraseSector = 0x20000073;
  algo.PcEraseAll = 0xFFFFFFFF;
  algo.StaticBase = 0x20000200;
  algo.BeginStack = 0x20002800;
  algo.EndStack = 0xFFFFFFFF;
  algo.BeginData = 0x20001000;
  algo.PageSize = 1024;
  algo.SectorSize = 0x20000;
  algo.PageBuffers = {0x20001800, 0x20001000};
  algo.MinProgramLength = 16;
  algo.AnalyzerAddress = 0x20003000;
  algo.AnalyzerSupported = true;
  EXPECT_EQ(algo.ToString(),
            "LoadAddress:0x20000000\n"
            "PcInit:0x2000ABCD\n"
            "PcUnInit:0x00000000\n"
            "PcProgramPage:0x00000003\n"
            "PcEraseSector:0x20000073\n"
            "PcEraseAll:0xFFFFFFFF\n"
            "StaticBase:0x20000200\n"
            "BeginStack:0x20002800\n"
            "EndStack:0xFFFFFFFF\n"
            "BeginData:0x20001000\n"
            "PageSize:0x00000400\n"
            "SectorSize:0x00020000\n"
            "PageBuffers:0x20001800\n"
            "MinProgramLength:16\n");
}

TEST(TargetModelTest, RoutinePresenceFollowsTheImage) {
  FlashAlgo algo;
  algo.LoadAddress = 0x20000000;
  // 69 words of 4 bytes are 276 = 0x114 bytes, so routines may lie only in [0x20000000,
  // 0x20000114).
  algo.Instructions.resize(69);  // 0x20000000 up to 0x20000114
  EXPECT_TRUE(algo.HasRoutine(0x2000002F));
  EXPECT_TRUE(algo.HasRoutine(0x20000113));
  EXPECT_FALSE(algo.HasRoutine(0x20000114));
  EXPECT_FALSE(algo.HasRoutine(0));
  EXPECT_FALSE(algo.HasRoutine(0xFFFFFFFF));
  // 0xFFFFFFF0 + 0x114 is 0x100000104; in 32 bits this would wrap to 0x104 and wrongly take in
  // 0x10.
  algo.LoadAddress = 0xFFFFFFF0;  // the end must not wrap round to a small address
  EXPECT_TRUE(algo.HasRoutine(0xFFFFFFF1));
  EXPECT_FALSE(algo.HasRoutine(0x10));
}

TEST(TargetModelTest, FlashRegionIsTheFirstOfTypeFlashWhateverTheOrder) {
  auto ram = std::make_shared<RamRegion>();
  ram->Start = 0x20000000;
  auto flash = std::make_shared<FlashRegion>();
  flash->Start = 0x08000000;
  flash->Length = 0x80000;
  flash->End = flash->Start + flash->Length - 1;
  auto second = std::make_shared<FlashRegion>();
  // The RAM region comes first and a second flash region last, so FirstFlashRegion must skip
  // non-flash regions and stop at the first flash one.
  const MemoryMap map({ram, flash, second});
  EXPECT_EQ(map.Regions().size(), 3u);
  EXPECT_EQ(map.Regions()[0], ram);
  EXPECT_EQ(map.FirstFlashRegion(), flash);
  EXPECT_EQ(flash->End, 0x0807FFFFu);
  EXPECT_EQ(ram->Type, MemoryType::Ram);
  // An empty map has no flash region and gives nullptr rather than throwing.
  EXPECT_EQ(MemoryMap({}).FirstFlashRegion(), nullptr);

  auto algo = std::make_shared<FlashAlgo>();
  flash->Algo = algo;
  const CommonTarget target("STM32F103ZE", map, algo);
  EXPECT_EQ(target.Name(), "STM32F103ZE");
  // The target's own map reaches the same FlashAlgo object that the target reports.
  EXPECT_EQ(target.MemoryMap().FirstFlashRegion()->Algo, target.FlashAlgo());
}

}  // namespace
}  // namespace ostrella
