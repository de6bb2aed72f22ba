/*
 * Runs assembled Thumb flash routines on an emulated Cortex-M core against each simulated flash
 * family, then checks the status the routine returns in r0, the flash cells, the controller's
 * operation counters and the elapsed simulated time. Each test builds a system, seeds flash
 * through the controller's backdoor `WriteFlash`, and gives the harness the system's peripherals,
 * one RAM region and a callback that reports the controller's remaining busy time. The error cases
 * plant a fault before the call and check that the routine stops and reports that controller's
 * status bit.
 */
#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/flash/FlashSystems.h"
#include "tests/sim/flash/testing/AssembledRoutines.h"
#include "tests/sim/flash/testing/ThumbHarness.h"

namespace ostrella::sim {
namespace {

using namespace std::chrono_literals;
using test::ThumbHarness;

// The routine is loaded at the bottom of RAM and its data 4 KiB above it, so a routine longer than
// 0x1000 bytes would have its tail overwritten by the data written after it.
constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kData = 0x20001000;
constexpr uint32_t kStack = 0x20008000;

// Byte i is seed + 7i modulo 256; for seed 0x31 that is 0x31, 0x38, 0x3F and so on. Because 7 is
// odd, no byte repeats within 256, so a misplaced or dropped byte always shows in a comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Loads `routine` at the start of RAM and its data behind it, and calls it.
ThumbHarness::Result RunRoutine(ThumbHarness& core, const std::vector<uint8_t>& routine,
                                const std::vector<uint8_t>& data,
                                std::initializer_list<uint32_t> args) {
  core.WriteMemory(kRam, routine);
  // Written after the routine, so the data wins wherever the two overlap.
  core.WriteMemory(kData, data);
  return core.Call(kRam, args, kStack, kRam, 0, 60s);
}

TEST(FlashRoutinesTest, F1RoutineUnlocksProgramsHalfWordsAndErasesAPage) {
  Stm32F1FlashSystem system = MakeStm32F1FlashSystem();
  Stm32F1FlashController& fpec = system.Controller();
  // Pre-filling page 5 with zeros makes the erase visible: only an erase turns the whole page back
  // to 0xFF.
  fpec.WriteFlash(0x08000000 + 5 * 2048, std::vector<uint8_t>(2048, 0x00));
  ThumbHarness core(UC_CPU_ARM_CORTEX_M3, system.Peripherals(), {{kRam, 0x10000}},
                    [&] { return fpec.BusyRemaining(); });
  const auto data = Pattern(16, 0x31);

  // Eight half-words cover the 16 pattern bytes; the erase address lies 0x40 into page 5, and the
  // check below expects the whole 2048-byte page erased, not just the bytes from that offset.
  const auto result = RunRoutine(core, test::AssembledRoutine("stm32f1_program_erase"), data,
                                 {0x08000100, kData, 8, 0x08000000 + 5 * 2048 + 0x40});

  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  EXPECT_EQ(fpec.ReadFlash(0x08000100, 16), data);
  EXPECT_EQ(fpec.ReadFlash(0x08000000 + 5 * 2048, 2048), std::vector<uint8_t>(2048, 0xFF));
  EXPECT_EQ(fpec.Counters().programs, 8u);
  EXPECT_EQ(fpec.Counters().sector_erases, 1u);
  // The elapsed time must fall between the summed timing bound and 1 ms over it.
  EXPECT_GE(result.elapsed, 8 * 52'500ns + 20ms);
  EXPECT_LT(result.elapsed, 8 * 52'500ns + 21ms);
}

TEST(FlashRoutinesTest, F1RoutineReadsBackThePgerrOfAWrittenCell) {
  Stm32F1FlashSystem system = MakeStm32F1FlashSystem();
  Stm32F1FlashController& fpec = system.Controller();
  // These two bytes sit at offset 4 of the destination 0x08000100, that is, the third half-word,
  // so the first two programs succeed and the third hits a cell that is already written.
  fpec.WriteFlash(0x08000104, std::vector<uint8_t>{0x12, 0x34});
  ThumbHarness core(UC_CPU_ARM_CORTEX_M3, system.Peripherals(), {{kRam, 0x10000}},
                    [&] { return fpec.BusyRemaining(); });

  const auto result = RunRoutine(core, test::AssembledRoutine("stm32f1_program_erase"),
                                 Pattern(16, 1), {0x08000100, kData, 8, 0x08000000 + 5 * 2048});

  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, Stm32F1FlashController::kSrPgerr);
  EXPECT_EQ(fpec.Counters().programs, 2u) << "stops at the third half-word";
  // The routine returns on the program error before it reaches the erase.
  EXPECT_EQ(fpec.Counters().sector_erases, 0u);
}

TEST(FlashRoutinesTest, L4RoutineProgramsDoubleWordsAndErasesAPageOfBank2) {
  Stm32L4FlashSystem system = MakeStm32L4FlashSystem();
  Stm32L4FlashController& l4 = system.Controller();
  // Page 3 is zeroed in both banks so that the check on bank 1 below proves the erase chose bank 2
  // from the address alone.
  l4.WriteFlash(0x08000000 + 3 * 2048, std::vector<uint8_t>(2048, 0x00));
  l4.WriteFlash(0x08080000 + 3 * 2048, std::vector<uint8_t>(2048, 0x00));
  ThumbHarness core(UC_CPU_ARM_CORTEX_M4, system.Peripherals(), {{kRam, 0x18000}},
                    [&] { return l4.BusyRemaining(); });
  const auto data = Pattern(32, 0x50);

  // Four double-words make up the 32 pattern bytes; the erase address is 0x10 into page 3 of bank
  // 2.
  const auto result = RunRoutine(core, test::AssembledRoutine("stm32l4_program_erase"), data,
                                 {0x08000100, kData, 4, 0x08080000 + 3 * 2048 + 0x10});

  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  EXPECT_EQ(l4.ReadFlash(0x08000100, 32), data);
  EXPECT_EQ(l4.ReadFlash(0x08080000 + 3 * 2048, 2048), std::vector<uint8_t>(2048, 0xFF));
  EXPECT_EQ(l4.ReadFlash(0x08000000 + 3 * 2048, 2048), std::vector<uint8_t>(2048, 0x00));
  EXPECT_EQ(l4.Counters().programs, 4u);
  EXPECT_GE(result.elapsed, 4 * 81'690ns + 22'020us);
}

TEST(FlashRoutinesTest, L4RoutineReadsBackTheWrperrOfAProtectedPage) {
  Stm32L4FlashSystem system = MakeStm32L4FlashSystem();
  Stm32L4FlashController& l4 = system.Controller();
  // Nothing was written to flash first, so the protected cells still read 0xFF and show that the
  // program left them untouched.
  l4.SetWriteProtected(0x08000100, true);
  ThumbHarness core(UC_CPU_ARM_CORTEX_M4, system.Peripherals(), {{kRam, 0x18000}},
                    [&] { return l4.BusyRemaining(); });

  const auto result = RunRoutine(core, test::AssembledRoutine("stm32l4_program_erase"),
                                 Pattern(32, 0), {0x08000100, kData, 4, 0x08080000});

  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, Stm32L4FlashController::kSrWrperr);
  EXPECT_EQ(l4.ReadFlash(0x08000100, 8), std::vector<uint8_t>(8, 0xFF));
}

TEST(FlashRoutinesTest, H7RoutineProgramsFlashWordsAndErasesASector) {
  Stm32H7FlashSystem system = MakeStm32H7FlashSystem();
  Stm32H7FlashController& h7 = system.Controller();
  // The erased sector at 0x08060000 spans 0x20000 bytes, and all of it is zeroed first.
  h7.WriteFlash(0x08060000, std::vector<uint8_t>(0x20000, 0x00));
  ThumbHarness core(UC_CPU_ARM_CORTEX_M7, system.Peripherals(), {{kRam, 0x20000}},
                    [&] { return h7.BusyRemaining(); });
  const auto data = Pattern(64, 0x70);

  // Two flash words carry the 64 pattern bytes, so each flash word here is 32 bytes.
  const auto result = RunRoutine(core, test::AssembledRoutine("stm32h7_program_erase"), data,
                                 {0x08000040, kData, 2, 0x08060000});

  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  EXPECT_EQ(h7.ReadFlash(0x08000040, 64), data);
  EXPECT_EQ(h7.ReadFlash(0x08060000, 0x20000), std::vector<uint8_t>(0x20000, 0xFF));
  EXPECT_EQ(h7.Counters().programs, 2u);
  EXPECT_EQ(h7.Counters().sector_erases, 1u);
  EXPECT_GE(result.elapsed, 2 * 100us + 1s) << "x64 parallelism";
}

TEST(FlashRoutinesTest, H7RoutineReadsBackAnOperationError) {
  Stm32H7FlashSystem system = MakeStm32H7FlashSystem();
  Stm32H7FlashController& h7 = system.Controller();
  // One injected error fails the first program, so the first 32-byte flash word stays erased.
  h7.InjectProgramErrors(1);
  ThumbHarness core(UC_CPU_ARM_CORTEX_M7, system.Peripherals(), {{kRam, 0x20000}},
                    [&] { return h7.BusyRemaining(); });

  const auto result = RunRoutine(core, test::AssembledRoutine("stm32h7_program_erase"),
                                 Pattern(64, 0), {0x08000040, kData, 2, 0x08060000});

  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, Stm32H7FlashController::kSrOperr);
  EXPECT_EQ(h7.ReadFlash(0x08000040, 32), std::vector<uint8_t>(32, 0xFF));
}

TEST(FlashRoutinesTest, AWrongKeyIsABusFaultOnTheCore) {
  Stm32F1FlashSystem system = MakeStm32F1FlashSystem();
  ThumbHarness core(UC_CPU_ARM_CORTEX_M3, system.Peripherals(), {{kRam, 0x10000}},
                    [&] { return system.Flash().BusyRemaining(); });
  // ldr r4, [pc, #4]; str r4, [r4, #4]; bkpt; nop; .word 0x40022000
  core.WriteMemory(kRam, {0x01, 0x4C, 0x64, 0x60, 0x00, 0xBE, 0x00, 0xBF, 0x00, 0x20, 0x02, 0x40});

  // The 1 ms limit is far more than the four instructions need, so the run fails on the fault and
  // not on time.
  const auto result = core.Call(kRam, {}, kStack, kRam, 0, 1ms);

  EXPECT_FALSE(result.halted);
  // The store goes to 0x40022004, the F1 key register that the FlashSystemTest below unlocks with
  // the two proper keys.
  EXPECT_EQ(result.failure, "bus error on write at 0x40022004");
}

}  // namespace
}  // namespace ostrella::sim
