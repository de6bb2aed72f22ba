#include <gtest/gtest.h>

#include <random>

#include "core/Flash/FlashMemory.h"
#include "core/Targets/BuiltInTargets.h"
#include "tests/Flash/SimRig.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "core/Targets/Packs/PackExtracter.h"
#include "core/Targets/TargetFactory.h"

namespace ostrella {
namespace {

std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(length);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

TEST(SimFlashTest, Smoke) {
  ScopedLogCapture capture(LogLevel::Information);
  testing::SimRig rig(sim::Preset::Stm32F103Rc, sim::MakeStm32F1FlashSystem());
  FlashMemory runner(rig.Core(), BuiltInTargets::Targets().Find("STM32F103RC"));
  runner.Init(FlashOperations::PROGRAM);
  const auto data = RandomBytes(64 * 1024, 1);
  runner.Program(data, 0x08000000, FlashEraseModes::SECTOR);
  runner.Cleanup();
  EXPECT_EQ(rig.Flash(0x08000000, data.size()), data);
  for (const auto& line : capture.Console().Texts()) std::printf("%s\n", line.c_str());
}

}  // namespace
}  // namespace ostrella

namespace ostrella {
namespace {
TEST(SimFlashTest, H7Smoke) {
  OSTRELLA_REQUIRE_TESTDATA(data_dir);
  ScopedLogCapture capture(LogLevel::Debug);
  testing::TempDir dir;
  testing::WriteRealPack(dir.Path() / "h7.pack", data_dir, "Keil.STM32H7xx_DFP.pdsc");
  std::shared_ptr<const TargetBase> target = PackExtracter::ExtractTarget(dir.Path() / "h7.pack", "STM32H743VITx");
  ASSERT_TRUE(target);
  std::printf("%s\n", target->FlashAlgo()->ToString().c_str());
  for (auto& r : target->MemoryMap().Regions()) std::printf("region %s %08x %08x type %d\n", r->Name.c_str(), r->Start, r->Length, r->Type);
  testing::SimRig rig(sim::Preset::Stm32H743, sim::MakeStm32H7FlashSystem());
  auto runner = TargetFactory::Create(rig.Core(), target);
  runner->Init(FlashOperations::PROGRAM);
  const auto data = RandomBytes(40 * 1024, 1);
  runner->Program(data, 0x08000000, FlashEraseModes::SECTOR);
  runner->Cleanup();
  EXPECT_EQ(rig.Flash(0x08000000, data.size()), data);
  for (const auto& line : capture.Console().Texts()) if (line.find("[FlashMemory]") != std::string::npos) std::printf("%s\n", line.c_str());
}
}  // namespace
}  // namespace ostrella
