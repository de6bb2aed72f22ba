// The presets with their flash systems wired in: resets through the vector table in flash,
// resets asked for by the watchdog, the option byte loader and the core itself, the watchdog's
// debug freeze following the core's halts, and a core polling a long flash operation.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "tests/common/VirtualClock.h"
#include "tests/sim/DapTestHost.h"
#include "tests/sim/SimulatedProbe.h"
#include "tests/sim/flash/testing/AssembledRoutines.h"

namespace ostrella::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const Bytes kRoutines = {
#include "tests/sim/asm/Routines.inc"
};
constexpr uint32_t kRam = kSramBase;
constexpr uint32_t kWaitReadyKicking = kRam + 0x40;
constexpr uint32_t kSleep = kRam + 0x60;
constexpr uint32_t kCountForever = kRam + 0x78;
constexpr uint32_t kSystemReset = kRam + 0x80;
constexpr uint32_t kStack = kRam + 0x4000;

constexpr uint32_t kAircr = 0xE000ED0C;
constexpr uint32_t kDhcsr = 0xE000EDF0;
constexpr uint32_t kSResetSt = 1u << 25;
constexpr uint32_t kXpsrThumb = 0x01000000;

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes bytes;
  for (uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<uint8_t>(word >> shift));
  }
  return bytes;
}

bool InCountForever(uint32_t pc) { return pc >= kCountForever && pc < kCountForever + 4; }

class ChipResetTest : public ::testing::TestWithParam<Preset> {};

// F1 and L4 fetch the vectors through the boot alias at 0, the H7 at the flash's own address.
TEST_P(ChipResetTest, ResetsFetchTheVectorsFromFlashAndWaitForTheCoresStore) {
  SimulatedProbe probe(GetParam(), ProbeFlavour::Bulk);
  probe.Chip().Flash().Flash().WriteFlash(kFlashBase, Words({kStack, kCountForever | 1}));
  DapTestHost host(probe);
  host.Connect();
  host.Halt();
  host.WriteMemory(kRam, kRoutines);

  host.Write32(kAircr, 0x05FA0004);  // SYSRESETREQ from the debugger
  EXPECT_NE(host.Read32(kDhcsr) & kSResetSt, 0u);
  host.Halt();
  EXPECT_EQ(host.ReadCoreRegister(13), kStack);
  EXPECT_TRUE(InCountForever(host.ReadCoreRegister(15)));
  EXPECT_GT(host.ReadCoreRegister(0), 0u) << "the reset handler ran";

  // The core asks for the reset itself, from inside its own store to AIRCR.
  const std::pair<uint8_t, uint32_t> call[] = {{15, kSystemReset}, {16, kXpsrThumb}};
  host.WriteCoreRegisters(call);
  host.Resume();
  SleepFor(1ms);
  EXPECT_NE(host.Read32(kDhcsr) & kSResetSt, 0u);
  host.Halt();
  EXPECT_EQ(host.ReadCoreRegister(13), kStack);
  EXPECT_TRUE(InCountForever(host.ReadCoreRegister(15)));
}

INSTANTIATE_TEST_SUITE_P(Presets, ChipResetTest,
                         ::testing::Values(Preset::Stm32F103Rc, Preset::Stm32L471,
                                           Preset::Stm32H743));

// An STM32L471 whose option bytes select the hardware watchdog: it runs from every reset and
// times out after 4096 ticks of 125 us.
TEST(ChipWatchdogTest, ExpiryResetsTheChipUnlessFrozenWhileTheCoreIsHalted) {
  ChipConfig config = PresetConfig(Preset::Stm32L471);
  Stm32L4FlashOptions options;
  options.user_options &= ~Stm32L4FlashController::kOptrIwdgSw;
  config.flash = std::make_shared<Stm32L4FlashSystem>(MakeStm32L4FlashSystem(options));
  SimulatedProbe probe(std::move(config), ProbeConfig::For(ProbeFlavour::Bulk));
  IndependentWatchdog& watchdog = probe.Chip().Flash().Watchdog();
  ASSERT_TRUE(watchdog.Running());
  DapTestHost host(probe);
  host.Connect();
  host.Halt();

  // A halt alone does not stop the watchdog.
  SleepFor(500ms);
  EXPECT_EQ(host.Read32(kDhcsr) & kSResetSt, 0u);
  EXPECT_EQ(watchdog.Expiries(), 0u);
  SleepFor(20ms);
  EXPECT_NE(host.Read32(kDhcsr) & kSResetSt, 0u);
  EXPECT_EQ(watchdog.Expiries(), 1u);

  // DBG_IWDG_STOP in DBGMCU_APB1FZR1 freezes it while the core is halted...
  host.Halt();
  host.Write32(0xE0042008, 1u << 12);
  SleepFor(2s);
  EXPECT_EQ(host.Read32(kDhcsr) & kSResetSt, 0u);
  EXPECT_EQ(watchdog.Expiries(), 1u);

  // ...and only then: a core sleeping in WFI is not halted.
  host.WriteMemory(kRam, kRoutines);
  const std::pair<uint8_t, uint32_t> call[] = {{15, kSleep}, {16, kXpsrThumb}};
  host.WriteCoreRegisters(call);
  host.Resume();
  SleepFor(600ms);
  EXPECT_NE(host.Read32(kDhcsr) & kSResetSt, 0u);
  EXPECT_EQ(watchdog.Expiries(), 2u);
}

TEST(ChipOptionBytesTest, ObLaunchResetsTheChipAndLocksTheFlashAgain) {
  using L4 = Stm32L4FlashController;
  constexpr uint32_t kFlashRegisters = L4::kRegisterBase;
  SimulatedProbe probe(Preset::Stm32L471, ProbeFlavour::Hid);
  DapTestHost host(probe);
  host.Connect();
  host.Halt();
  host.Write32(kFlashRegisters + L4::kKeyr, L4::kKey1);
  host.Write32(kFlashRegisters + L4::kKeyr, L4::kKey2);
  host.Write32(kFlashRegisters + L4::kOptkeyr, L4::kOptKey1);
  host.Write32(kFlashRegisters + L4::kOptkeyr, L4::kOptKey2);
  ASSERT_EQ(host.Read32(kFlashRegisters + L4::kCr) & (L4::kCrLock | L4::kCrOptlock), 0u);

  host.Write32(kFlashRegisters + L4::kCr, L4::kCrOblLaunch);

  EXPECT_NE(host.Read32(kDhcsr) & kSResetSt, 0u);
  EXPECT_EQ(host.Read32(kFlashRegisters + L4::kCr) & (L4::kCrLock | L4::kCrOptlock),
            L4::kCrLock | L4::kCrOptlock);
}

// A thousand half-words (52.5 us each) and a page erase (20 ms) on the STM32F1: a core that
// polls the busy flag sees each operation end at its own time, not later.
TEST(ChipPollingTest, EveryPollEndsWhenItsOperationDoes) {
  SimChip chip(PresetConfig(Preset::Stm32F103Rc));
  Bytes routine = test::AssembledRoutine("stm32f1_program_erase");
  routine.resize((routine.size() + 3) & ~size_t{3});
  chip.WriteMemory(kRam, routine);
  CortexCore& core = chip.Core();
  core.WriteDhcsr(0xA05F0003);
  for (const auto& [regsel, value] :
       std::initializer_list<std::pair<uint32_t, uint32_t>>{{0, kFlashBase},
                                                            {1, kRam + 0x1000},
                                                            {2, 1000},
                                                            {3, kFlashBase + 0x10000},
                                                            {13, kStack},
                                                            {15, kRam},
                                                            {16, kXpsrThumb}}) {
    ASSERT_TRUE(core.WriteRegister(regsel, value));
  }
  core.WriteDhcsr(0xA05F0001);
  // 72.5 ms of flash operations and about 1.3 ms of instructions around them.
  chip.RunFor(73ms);
  EXPECT_EQ(core.GetState(), CortexCore::State::Running);
  chip.RunFor(1ms);
  EXPECT_EQ(core.GetState(), CortexCore::State::Halted);
  EXPECT_EQ(chip.Flash().Flash().Counters().programs, 1000u);
  EXPECT_EQ(chip.Flash().Flash().Counters().sector_erases, 1u);
}

// A core polling an STM32H7 sector erase (2 s at x8 parallelism) with the watchdog (512 ms)
// running; the loop refreshes it on every turn, or writes a key that does nothing.
class ChipLongWaitTest : public ::testing::Test {
 protected:
  using H7 = Stm32H7FlashController;
  static constexpr uint32_t kIwdgKr = 0x58004800;
  static constexpr uint32_t kSector = 3;

  ChipLongWaitTest() : chip_(PresetConfig(Preset::Stm32H743)) {}

  void StartErasePolledBy(uint32_t watchdog_key) {
    chip_.WriteMemory(kRam, kRoutines);
    chip_.WriteWord(kIwdgKr, 0xCCCC);
    chip_.Flash().Flash().WriteFlash(kFlashBase + kSector * H7::kSectorSize, Bytes(64, 0x00));
    chip_.WriteWord(H7::kRegisterBase + H7::kKeyr, H7::kKey1);
    chip_.WriteWord(H7::kRegisterBase + H7::kKeyr, H7::kKey2);
    const uint32_t erase = H7::kCrSer | kSector << H7::kCrSnbShift;  // PSIZE x8
    chip_.WriteWord(H7::kRegisterBase + H7::kCr, erase);
    chip_.WriteWord(H7::kRegisterBase + H7::kCr, erase | H7::kCrStart);
    CortexCore& core = chip_.Core();
    core.WriteDhcsr(0xA05F0003);
    // wait_ready_kicking: status at r0, busy bits r1, r2 to r0 + 4 (CCR1: clears nothing),
    // r4 to the register at r5 on every turn.
    for (const auto& [regsel, value] :
         std::initializer_list<std::pair<uint32_t, uint32_t>>{{0, H7::kRegisterBase + H7::kSr},
                                                              {1, H7::kSrQw},
                                                              {2, 0},
                                                              {4, watchdog_key},
                                                              {5, kIwdgKr},
                                                              {13, kStack},
                                                              {15, kWaitReadyKicking},
                                                              {16, kXpsrThumb}}) {
      ASSERT_TRUE(core.WriteRegister(regsel, value));
    }
    core.WriteDhcsr(0xA05F0001);
  }

  SimChip chip_;
};

TEST_F(ChipLongWaitTest, TheWaitEndsWhenTheEraseDoesAndTheRefreshesKeepTheWatchdogQuiet) {
  StartErasePolledBy(0xAAAA);
  chip_.RunFor(1990ms);
  EXPECT_EQ(chip_.Core().GetState(), CortexCore::State::Running);
  chip_.RunFor(20ms);
  ASSERT_EQ(chip_.Core().GetState(), CortexCore::State::Halted);
  uint32_t status = 0xFFFFFFFF;
  ASSERT_TRUE(chip_.Core().ReadRegister(0, status));
  EXPECT_EQ(status & (H7::kSrQw | H7::kSrErrors), 0u);
  EXPECT_EQ(chip_.Flash().Flash().ReadFlash(kFlashBase + kSector * H7::kSectorSize, 64),
            Bytes(64, 0xFF));
  EXPECT_EQ(chip_.Flash().Watchdog().Expiries(), 0u);
}

TEST_F(ChipLongWaitTest, WithoutRefreshesTheWatchdogResetsTheChipMidErase) {
  StartErasePolledBy(0x0000);
  chip_.RunFor(600ms);
  EXPECT_EQ(chip_.Flash().Watchdog().Expiries(), 1u);
  EXPECT_NE(chip_.Core().GetState(), CortexCore::State::Halted);
  EXPECT_EQ(chip_.Flash().Flash().BusyRemaining(), std::chrono::nanoseconds::zero())
      << "the reset ends the erase";
}

}  // namespace
}  // namespace ostrella::sim
