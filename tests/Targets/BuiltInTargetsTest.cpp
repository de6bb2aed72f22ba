#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Targets/BuiltIn/STM32F103RC.h"
#include "core/Targets/BuiltIn/STM32L471.h"
#include "core/Targets/BuiltInTargets.h"

namespace ostrella {
namespace {

TEST(BuiltInTargetsTest, TableListsThreeNamesInOrder) {
  const auto& table = BuiltInTargets::Targets();
  EXPECT_EQ(table.Names(),
            (std::vector<std::string>{"STM32F103RC", "STM32L471RGTx", "STM32L471VGTx"}));
  EXPECT_EQ(&BuiltInTargets::Targets(), &table);
}

TEST(BuiltInTargetsTest, NamesCompareExactly) {
  const auto& table = BuiltInTargets::Targets();
  EXPECT_TRUE(table.Contains("STM32F103RC"));
  for (const char* name : {"stm32f103rc", "STM32F103", "STM32F103RC ", "STM32L471", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(table.Contains(name));
    EXPECT_EQ(table.Find(name), nullptr);
  }
}

TEST(BuiltInTargetsTest, TwoL471NamesShareOneTargetThatReportsItsOwnName) {
  const auto& table = BuiltInTargets::Targets();
  const auto rgtx = table.Find("STM32L471RGTx");
  ASSERT_NE(rgtx, nullptr);
  EXPECT_EQ(rgtx, table.Find("STM32L471VGTx"));
  EXPECT_EQ(rgtx, STM32L471::Instance());
  EXPECT_EQ(rgtx->Name(), "STM32L471");
  EXPECT_EQ(table.Find("STM32F103RC"), STM32F103RC::Instance());
  EXPECT_EQ(STM32F103RC::Instance()->Name(), "STM32F103RC");
}

struct ExpectedRegion {
  MemoryType Type;
  const char* Name;
  uint32_t Start;
  uint32_t End;
  uint32_t Length;
};

void ExpectMap(const TargetBase& target, const std::vector<ExpectedRegion>& expected,
               uint32_t sector_size, uint32_t page_size) {
  const auto& regions = target.MemoryMap().Regions();
  ASSERT_EQ(regions.size(), expected.size());
  for (size_t i = 0; i < regions.size(); ++i) {
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(regions[i]->Type, expected[i].Type);
    EXPECT_EQ(regions[i]->Name, expected[i].Name);
    EXPECT_EQ(regions[i]->Start, expected[i].Start);
    EXPECT_EQ(regions[i]->End, expected[i].End);
    EXPECT_EQ(regions[i]->Length, expected[i].Length);
    EXPECT_EQ(regions[i]->Type == MemoryType::Flash,
              dynamic_cast<const FlashRegion*>(regions[i].get()) != nullptr);
  }
  const auto flash = target.MemoryMap().FirstFlashRegion();
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash, regions.front());
  EXPECT_EQ(flash->Algo, target.FlashAlgo());  // the very same object, not a copy
  EXPECT_EQ(flash->SectorSize, sector_size);
  EXPECT_EQ(flash->PageSize, page_size);
  EXPECT_TRUE(flash->IsBootMemory);
}

TEST(BuiltInTargetsTest, MemoryMapsAndTheirAlgorithm) {
  ExpectMap(*STM32F103RC::Instance(),
            {{MemoryType::Flash, "flash", 0x08000000, 0x0807FFFF, 0x80000},
             {MemoryType::Ram, "sram", 0x20000000, 0x2000FFFF, 0x10000}},
            2048, 1024);
  ExpectMap(*STM32L471::Instance(),
            {{MemoryType::Flash, "flash", 0x08000000, 0x080FFFFF, 0x100000},
             {MemoryType::Ram, "sram1", 0x20000000, 0x20017FFF, 0x18000},
             {MemoryType::Ram, "sram2", 0x10000000, 0x10007FFF, 0x8000}},
            2048, 1024);
}

TEST(BuiltInTargetsTest, STM32F103RCAlgorithmText) {
  EXPECT_EQ(STM32F103RC::Instance()->FlashAlgo()->ToString(),
            "LoadAddress:0x20000000\n"
            "PcInit:0x2000002F\n"
            "PcUnInit:0x00000000\n"
            "PcProgramPage:0x200000AD\n"
            "PcEraseSector:0x20000073\n"
            "PcEraseAll:0x2000003D\n"
            "StaticBase:0x20000200\n"
            "BeginStack:0x20002800\n"
            "EndStack:0x00000000\n"
            "BeginData:0x20001000\n"
            "PageSize:0x00000400\n"
            "SectorSize:0x00000800\n"
            "PageBuffers:0x20001000\n"
            "MinProgramLength:2\n");
}

TEST(BuiltInTargetsTest, STM32L471AlgorithmRecord) {
  const FlashAlgo& algo = *STM32L471::Instance()->FlashAlgo();
  EXPECT_EQ(algo.Instructions.size(), 111u);
  EXPECT_EQ(algo.ToString(),
            "LoadAddress:0x20000000\n"
            "PcInit:0x20000087\n"
            "PcUnInit:0x200000B1\n"
            "PcProgramPage:0x20000137\n"
            "PcEraseSector:0x200000EB\n"
            "PcEraseAll:0x200000C1\n"
            "StaticBase:0x200001B8\n"
            "BeginStack:0x20000400\n"
            "EndStack:0x00000000\n"
            "BeginData:0x20001000\n"
            "PageSize:0x00000400\n"
            "SectorSize:0x00000800\n"
            "PageBuffers:0x20001000\n"
            "MinProgramLength:8\n");
  EXPECT_EQ(algo.PageBuffers, (std::vector<uint32_t>{0x20001000, 0x20001400}));
  EXPECT_EQ(algo.AnalyzerAddress, 0x20002000u);
  EXPECT_TRUE(algo.AnalyzerSupported);
  // The static variable is the image's last word and starts at 0.
  EXPECT_EQ(algo.StaticBase, algo.LoadAddress + 4 * (algo.Instructions.size() - 1));
  EXPECT_EQ(algo.Instructions.back(), 0u);
}

TEST(BuiltInTargetsTest, F103RCHasNoUnInitRoutine) {
  const FlashAlgo& algo = *STM32F103RC::Instance()->FlashAlgo();
  EXPECT_EQ(algo.Instructions.size(), 80u);  // 0x20000000 up to 0x20000140
  EXPECT_FALSE(algo.HasRoutine(algo.PcUnInit));
  EXPECT_EQ(algo.PageBuffers, (std::vector<uint32_t>{0x20001000, 0x20001800}));
  EXPECT_EQ(algo.AnalyzerAddress, 0x20003000u);
  EXPECT_TRUE(algo.AnalyzerSupported);
}

// Both images: a breakpoint at offset 0 that a routine's return lands on, a branch at offset 2
// over the checksum routine to offset 0x20, every routine inside the image with its Thumb bit,
// and nothing in the way of the page buffers or the stack.
TEST(BuiltInTargetsTest, ImagesFitTheirLayout) {
  for (const auto& target : {std::static_pointer_cast<const TargetBase>(STM32F103RC::Instance()),
                             std::static_pointer_cast<const TargetBase>(STM32L471::Instance())}) {
    SCOPED_TRACE(target->Name());
    const FlashAlgo& algo = *target->FlashAlgo();
    ASSERT_FALSE(algo.Instructions.empty());
    EXPECT_EQ(algo.Instructions[0] & 0xFFFF, 0xBE00u);                      // BKPT #0
    EXPECT_EQ(algo.Instructions[0] >> 16, 0xE000u | (0x20 - (2 + 4)) / 2);  // B to offset 0x20
    const uint32_t image_end =
        algo.LoadAddress + 4 * static_cast<uint32_t>(algo.Instructions.size());
    EXPECT_LE(image_end, algo.BeginData);
    for (uint32_t entry : {algo.PcInit, algo.PcProgramPage, algo.PcEraseSector, algo.PcEraseAll}) {
      EXPECT_TRUE(algo.HasRoutine(entry)) << std::hex << entry;
      EXPECT_EQ(entry & 1, 1u) << std::hex << entry;
    }
    EXPECT_GT(algo.BeginStack, image_end);
    for (uint32_t buffer : algo.PageBuffers) EXPECT_GE(buffer, image_end);
    EXPECT_EQ(algo.PageBuffers.front(), algo.BeginData);
  }
  // The F1 stack grows down from 0x20002800, above its second buffer (0x20001800..0x20001BFF).
  const FlashAlgo& f1 = *STM32F103RC::Instance()->FlashAlgo();
  EXPECT_GT(f1.BeginStack, f1.PageBuffers[1] + f1.PageSize - 1);
}

}  // namespace
}  // namespace ostrella
