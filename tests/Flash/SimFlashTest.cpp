#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/Flash/FlashMemory.h"
#include "core/Targets/BuiltInTargets.h"
#include "core/Utils/Exceptions.h"
#include "tests/Flash/SimRig.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/common/VirtualClock.h"

namespace ostrella {
namespace {

using test::RandomBytes;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr uint32_t kFlash = 0x08000000;

// A chip fresh from the factory line would be erased; ours holds an older firmware, so that
// an erase that misses a sector shows up as a verify failure.
template <class Rig>
void FillWithOldFirmware(Rig& rig, uint32_t length) {
  rig.Controller().WriteFlash(kFlash, RandomBytes(length, 99));
}

template <class System>
void ProgramsAndVerifiesOnTheChip(sim::Preset preset, System system, const char* target_name,
                                  uint32_t address) {
  ScopedLogCapture capture(LogLevel::Information);
  test::SimRig rig(preset, std::move(system));
  FillWithOldFirmware(rig, 0x20000);
  const auto target = BuiltInTargets::Targets().Find(target_name);
  ASSERT_TRUE(target);
  const uint32_t sector = target->MemoryMap().FirstFlashRegion()->SectorSize;
  const auto data = RandomBytes(64 * 1024, 1);

  // The order in which a download drives the runner.
  FlashMemory runner(rig.Core(), target);
  runner.Init(FlashOperations::PROGRAM);
  std::vector<std::string> lines;
  std::vector<std::tuple<ProgressEvents, int32_t, int32_t>> reports;
  runner.AppendLog = [&](const std::string& line) { lines.push_back(line); };
  runner.ProgressCallback = [&](ProgressEvents state, int32_t done, int32_t total) {
    reports.emplace_back(state, done, total);
  };
  runner.Program(data, address, FlashEraseModes::SECTOR);
  runner.Cleanup();

  EXPECT_EQ(rig.Flash(address, data.size()), data);
  // The whole of the first and last sectors touched was erased, and nothing beyond them.
  const uint32_t first_sector = address - (address - kFlash) % sector;
  EXPECT_EQ(rig.Flash(first_sector, address - first_sector),
            std::vector<uint8_t>(address - first_sector, 0xFF));
  // The last program unit is filled up with 0x00.
  const uint32_t unit = target->FlashAlgo()->MinProgramLength;
  const uint32_t data_end = address + static_cast<uint32_t>(data.size());
  const uint32_t end = data_end + (unit - data_end % unit) % unit;
  const uint32_t after = end + (sector - (end - kFlash) % sector) % sector;
  EXPECT_EQ(rig.Flash(end, after - end), std::vector<uint8_t>(after - end, 0xFF));
  const auto old = RandomBytes(0x20000, 99);
  EXPECT_EQ(rig.Flash(after, 16), std::vector<uint8_t>(old.begin() + (after - kFlash),
                                                       old.begin() + (after - kFlash) + 16));
  EXPECT_EQ(lines.back(), "数据校验成功");
  EXPECT_EQ(reports.back(), std::make_tuple(ProgressEvents::Complete, 100, 100));
  EXPECT_EQ(runner.ActiveOperation(), FlashOperations::NONE);
  EXPECT_FALSE(runner.AlgoLoaded());
}

TEST(SimFlashTest, ProgramsAndVerifies64KiBOnTheF1) {
  ProgramsAndVerifiesOnTheChip(sim::Preset::Stm32F103Rc, sim::MakeStm32F1FlashSystem(),
                               "STM32F103RC", kFlash + 0x1400);
}

// A hardware watchdog would reset the chip some 410 ms into the download.
TEST(SimFlashTest, ProgramsAndVerifies64KiBOnTheF1WithItsHardwareWatchdog) {
  sim::Stm32F1FlashOptions options;
  options.option_bytes &= ~sim::Stm32F1FlashController::kObrWdgSw;
  ProgramsAndVerifiesOnTheChip(sim::Preset::Stm32F103Rc, sim::MakeStm32F1FlashSystem(options),
                               "STM32F103RC", kFlash + 0x1400);
}

TEST(SimFlashTest, ProgramsAndVerifies64KiBOnTheL4) {
  ProgramsAndVerifiesOnTheChip(sim::Preset::Stm32L471, sim::MakeStm32L4FlashSystem(),
                               "STM32L471RGTx", kFlash + 0x1400);
}

// Starts that are not on the algorithm's program unit (2 bytes on the F1, 8 on the L4): the
// data is programmed from the unit's start with the bytes in front left erased, and verified.
TEST(SimFlashTest, ProgramsAndVerifiesFromStartsInsideAProgramUnit) {
  for (uint32_t address : {kFlash + 2, kFlash + 0x1401}) {
    SCOPED_TRACE(address);
    ProgramsAndVerifiesOnTheChip(sim::Preset::Stm32F103Rc, sim::MakeStm32F1FlashSystem(),
                                 "STM32F103RC", address);
  }
  for (uint32_t address : {kFlash + 4, kFlash + 0x1403}) {
    SCOPED_TRACE(address);
    ProgramsAndVerifiesOnTheChip(sim::Preset::Stm32L471, sim::MakeStm32L4FlashSystem(),
                                 "STM32L471RGTx", address);
  }
}

template <class System>
void ErasesTheWholeChip(sim::Preset preset, System system, const char* target_name) {
  ScopedLogCapture capture(LogLevel::Information);
  test::SimRig rig(preset, std::move(system));
  FillWithOldFirmware(rig, 0x20000);
  FlashMemory runner(rig.Core(), BuiltInTargets::Targets().Find(target_name));
  runner.Init(FlashOperations::ERASE);
  runner.EraseChip();
  runner.UnInit();
  EXPECT_EQ(rig.Controller().Counters().mass_erases, 1u);
  EXPECT_EQ(rig.Controller().Counters().sector_erases, 0u);
  const uint32_t size = rig.Controller().FlashSize();
  EXPECT_EQ(rig.Flash(kFlash, size), std::vector<uint8_t>(size, 0xFF));
  EXPECT_TRUE(capture.Console().Contains("INFO  [FlashMemory] erase_all result = 0"));
}

TEST(SimFlashTest, ChipEraseOnTheF1) {
  ErasesTheWholeChip(sim::Preset::Stm32F103Rc, sim::MakeStm32F1FlashSystem(), "STM32F103RC");
}

TEST(SimFlashTest, ChipEraseOnTheL4) {
  ErasesTheWholeChip(sim::Preset::Stm32L471, sim::MakeStm32L4FlashSystem(), "STM32L471RGTx");
}

// A controller that never finishes keeps the erase routine polling for ever: the runner gives
// up after 30 s on the clock and leaves the core halted.
TEST(SimFlashTest, ARoutineThatNeverReturnsTimesOutAndIsHalted) {
  ScopedLogCapture capture(LogLevel::Information);
  test::SimRig rig(sim::Preset::Stm32F103Rc, sim::MakeStm32F1FlashSystem());
  FlashMemory runner(rig.Core(), BuiltInTargets::Targets().Find("STM32F103RC"));
  runner.Init(FlashOperations::ERASE);
  rig.Controller().SetStuckBusy(true);

  const auto before = TestClock().Elapsed();
  try {
    runner.EraseChip();
    FAIL() << "no failure";
  } catch (const Exception& failure) {
    EXPECT_EQ(failure.Message(), "flash erase_all timed out");
  }
  const auto waited = TestClock().Elapsed() - before;
  EXPECT_GE(waited, std::chrono::seconds(30));
  EXPECT_LT(waited, std::chrono::seconds(31));
  EXPECT_EQ(rig.Core().GetState(), CortexM::State::Halted);
  EXPECT_TRUE(capture.Console().Contains("ERROR [FlashMemory] flash operation timed out; IPSR=0x"));
}

// A vector catch that another tool left in DEMCR survives the reset: a routine that faults
// then halts on the HardFault handler's entry, r0 holding whatever it held (here the half-word
// 0 being stored). Only a halt at the routine's breakpoint ends the routine.
TEST(SimFlashTest, AFaultCaughtByAVectorCatchIsNotTheRoutinesEnd) {
  ScopedLogCapture capture(LogLevel::Information);
  test::SimRig rig(sim::Preset::Stm32F103Rc, sim::MakeStm32F1FlashSystem());
  const std::vector<uint8_t> vectors{0x00, 0x00, 0x01, 0x20, 0x01, 0x01, 0x00, 0x08,
                                     0x01, 0x02, 0x00, 0x08, 0x01, 0x02, 0x00, 0x08};
  rig.Controller().WriteFlash(kFlash, vectors);
  constexpr uint32_t kDemcr = 0xE000EDFC, kVcHardErr = 1u << 10;
  rig.Chip().WriteWord(kDemcr, kVcHardErr);
  FlashMemory runner(rig.Core(), BuiltInTargets::Targets().Find("STM32F103RC"));
  runner.Init(FlashOperations::PROGRAM);

  try {
    runner.ProgramPage(std::vector<uint8_t>(8, 0x00), 0x0A000000);  // no bus answers there
    FAIL() << "no failure";
  } catch (const Exception& failure) {
    EXPECT_EQ(failure.Message(),
              "flash algorithm routine halted at pc=0x08000200 (IPSR=0x00000003), not at its "
              "breakpoint 0x20000000");
  }
  EXPECT_EQ(rig.Chip().ReadWord(kDemcr) & kVcHardErr, kVcHardErr) << "left as it was set";
}

// The algorithm's own failure code reaches the caller, with the progress ended in an error.
TEST(SimFlashTest, AnAlgorithmErrorCodeFailsTheProgram) {
  ScopedLogCapture capture(LogLevel::Information);
  test::SimRig rig(sim::Preset::Stm32L471, sim::MakeStm32L4FlashSystem());
  FlashMemory runner(rig.Core(), BuiltInTargets::Targets().Find("STM32L471RGTx"));
  runner.Init(FlashOperations::PROGRAM);
  std::vector<std::tuple<ProgressEvents, int32_t, int32_t>> reports;
  runner.ProgressCallback = [&](ProgressEvents state, int32_t done, int32_t total) {
    reports.emplace_back(state, done, total);
  };
  rig.Controller().WriteFlash(kFlash + 0x800, std::vector<uint8_t>(8, 0x00));
  rig.Controller().SetWriteProtected(kFlash + 0x800, true);

  try {
    runner.Program(RandomBytes(4096, 5), kFlash, FlashEraseModes::SECTOR);
    FAIL() << "no failure";
  } catch (const Exception& failure) {
    EXPECT_EQ(failure.Message(), "flash erase sector failure, code = 1");
  }
  EXPECT_TRUE(reports.empty()) << "an erase failure makes no progress report";

  rig.Controller().SetWriteProtected(kFlash + 0x800, false);
  rig.Controller().InjectProgramErrors(1);
  try {
    runner.Program(RandomBytes(4096, 5), kFlash, FlashEraseModes::SECTOR);
    FAIL() << "no failure";
  } catch (const Exception& failure) {
    EXPECT_EQ(failure.Message(), "flash program failure, code = 1");
  }
  EXPECT_EQ(reports.back(), std::make_tuple(ProgressEvents::Error, 0, 4096));
}

}  // namespace
}  // namespace ostrella
