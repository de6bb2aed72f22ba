#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Targets/BuiltIn/STM32F103RC.h"
#include "core/Targets/BuiltIn/STM32L471.h"
#include "core/Targets/BuiltInTargets.h"
#include "core/Targets/Packs/ElfImage.h"
#include "core/Targets/Packs/FlashAlgoExtracter.h"
#include "tests/sim/ChipPresets.h"
#include "tests/sim/flash/FlashSystems.h"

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

// An algorithm's source assembled again at build time: its code and its labels.
class AssembledAlgorithm {
 public:
  explicit AssembledAlgorithm(const std::string& object) : image_(Read(object)) {}

  std::vector<uint32_t> CodeWords() const {
    const auto text = FlashAlgoExtracter::GetSectionByName(image_, ".text");
    EXPECT_TRUE(text.has_value());
    std::vector<uint32_t> words;
    if (!text) return words;
    const std::span<const uint8_t> bytes = image_.Contents(text->Index).value();
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      words.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                      static_cast<uint32_t>(bytes[i + 3]) << 24);
    }
    return words;
  }

  // A label's offset in the image; a routine's carries the Thumb bit. None without the label.
  std::optional<uint32_t> Offset(std::string_view label) const {
    const auto symbol = FlashAlgoExtracter::GetSymbolEntry(image_, label);
    if (!symbol) return std::nullopt;
    return symbol->Value;
  }

 private:
  static std::vector<uint8_t> Read(const std::string& object) {
    std::ifstream in(std::filesystem::path(OSTRELLA_ALGORITHM_OBJECTS_DIR) / object,
                     std::ios::binary);
    EXPECT_TRUE(in) << "missing " << object;
    return {std::istreambuf_iterator<char>(in), {}};
  }

  ElfImage image_;
};

// A built-in device and its independent sources: the simulator's model of the chip, written from
// the reference manual, and the assembly source of its algorithm.
struct BuiltInCase {
  const char* name;
  std::shared_ptr<const TargetBase> (*target)();
  sim::Preset chip;
  uint32_t erase_unit;  // the flash controller's page
  const char* object;
  bool calls_uninit;  // the F1 record leaves UnInit out: the chip reset after it locks again
};

void PrintTo(const BuiltInCase& c, std::ostream* os) { *os << c.name; }

class BuiltInTargetFactsTest : public ::testing::TestWithParam<BuiltInCase> {
 protected:
  const TargetBase& Target() const {
    target_ = GetParam().target();
    return *target_;
  }

 private:
  mutable std::shared_ptr<const TargetBase> target_;
};

// The routines are the image's own labels; the image is what the source assembles to.
TEST_P(BuiltInTargetFactsTest, AlgorithmRecordFollowsTheAssembledSource) {
  const BuiltInCase& c = GetParam();
  const FlashAlgo& algo = *Target().FlashAlgo();
  const AssembledAlgorithm source(c.object);
  EXPECT_EQ(algo.Instructions, source.CodeWords());

  const auto entry = [&](std::string_view label) -> std::optional<uint32_t> {
    const auto offset = source.Offset(label);
    if (!offset) return std::nullopt;
    return algo.LoadAddress + *offset;
  };
  EXPECT_EQ(algo.PcInit, entry("Init"));
  EXPECT_EQ(algo.PcEraseAll, entry("EraseChip"));
  EXPECT_EQ(algo.PcEraseSector, entry("EraseSector"));
  EXPECT_EQ(algo.PcProgramPage, entry("ProgramPage"));
  if (c.calls_uninit) {
    EXPECT_EQ(algo.PcUnInit, entry("UnInit"));
  } else {
    EXPECT_FALSE(algo.HasRoutine(algo.PcUnInit));
  }
  // An algorithm with static data keeps it at its own label.
  if (const auto static_base = entry("static_base")) {
    EXPECT_EQ(algo.StaticBase, static_base);
  }
  EXPECT_TRUE(algo.AnalyzerSupported);
}

// The map is the chip's: the flash and the RAMs where the reference manual puts them, erased by
// the controller's page, programmed by the algorithm's pages.
TEST_P(BuiltInTargetFactsTest, MemoryMapIsTheChips) {
  const sim::ChipConfig chip = sim::PresetConfig(GetParam().chip);
  const auto& regions = Target().MemoryMap().Regions();
  ASSERT_EQ(regions.size(), 1 + chip.ram.size());
  for (const auto& region : regions) {
    SCOPED_TRACE(region->Name);
    EXPECT_EQ(region->End, region->Start + region->Length - 1);
    EXPECT_EQ(region->Type == MemoryType::Flash,
              dynamic_cast<const FlashRegion*>(region.get()) != nullptr);
  }

  const auto flash = Target().MemoryMap().FirstFlashRegion();
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash, regions.front());
  EXPECT_EQ(flash->Start, chip.flash->Flash().FlashBase());
  EXPECT_EQ(flash->Length, chip.flash->Flash().FlashSize());
  EXPECT_EQ(flash->SectorSize, GetParam().erase_unit);
  EXPECT_EQ(flash->PageSize, Target().FlashAlgo()->PageSize);
  EXPECT_EQ(flash->Algo, Target().FlashAlgo());  // the very same object, not a copy
  EXPECT_TRUE(flash->IsBootMemory);
  EXPECT_EQ(flash->Name, "flash");  // errors about the region name it

  for (size_t i = 0; i < chip.ram.size(); ++i) {
    const MemoryRegion& ram = *regions[i + 1];
    SCOPED_TRACE(ram.Name);
    EXPECT_EQ(ram.Type, MemoryType::Ram);
    EXPECT_EQ(ram.Start, chip.ram[i].base);
    EXPECT_EQ(ram.Length, chip.ram[i].size);
  }
}

// A breakpoint at offset 0 that a routine's return lands on, a branch at offset 2 over the
// checksum routine to offset 0x20, and the image, the page buffers, the stack and the static
// data inside the first RAM region without getting in each other's way; the analyzer's area
// above all of them.
TEST_P(BuiltInTargetFactsTest, ImageBuffersAndStackFitTheRam) {
  const FlashAlgo& algo = *Target().FlashAlgo();
  ASSERT_FALSE(algo.Instructions.empty());
  EXPECT_EQ(algo.Instructions[0] & 0xFFFF, 0xBE00u);                      // BKPT #0
  EXPECT_EQ(algo.Instructions[0] >> 16, 0xE000u | (0x20 - (2 + 4)) / 2);  // B to offset 0x20
  const uint32_t image_end = algo.LoadAddress + 4 * static_cast<uint32_t>(algo.Instructions.size());
  EXPECT_LE(image_end, algo.BeginData);
  EXPECT_EQ(algo.PageBuffers.front(), algo.BeginData);
  ASSERT_EQ(algo.PageBuffers.size(), 2u);
  const uint32_t buffers_end = algo.PageBuffers.back() + algo.PageSize;
  EXPECT_GE(algo.PageBuffers.back(), algo.PageBuffers.front() + algo.PageSize);
  // The stack grows down to the image or from above the buffers.
  EXPECT_TRUE(algo.BeginStack <= algo.BeginData || algo.BeginStack >= buffers_end)
      << std::hex << algo.BeginStack;
  EXPECT_GT(algo.BeginStack, image_end);
  EXPECT_GE(algo.StaticBase, algo.LoadAddress);
  EXPECT_LT(algo.StaticBase, algo.BeginStack);
  EXPECT_GE(algo.AnalyzerAddress, std::max({buffers_end, algo.BeginStack, image_end}));

  const sim::ChipConfig chip = sim::PresetConfig(GetParam().chip);
  const sim::ChipConfig::Ram& ram = chip.ram.front();
  EXPECT_GE(algo.LoadAddress, ram.base);
  EXPECT_LE(uint64_t{algo.AnalyzerAddress}, uint64_t{ram.base} + ram.size);
}

INSTANTIATE_TEST_SUITE_P(
    BuiltIn, BuiltInTargetFactsTest,
    ::testing::Values(
        BuiltInCase{"STM32F103RC",
                    [] { return std::shared_ptr<const TargetBase>(STM32F103RC::Instance()); },
                    sim::Preset::Stm32F103Rc, sim::MakeStm32F1FlashSystem().Controller().PageSize(),
                    "stm32f1.o", false},
        BuiltInCase{
            "STM32L471", [] { return std::shared_ptr<const TargetBase>(STM32L471::Instance()); },
            sim::Preset::Stm32L471, sim::Stm32L4FlashController::kPageSize, "stm32l4.o", true}),
    [](const ::testing::TestParamInfo<BuiltInCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
}  // namespace ostrella
