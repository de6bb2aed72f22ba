#include <unicorn/unicorn.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/TestData.h"
#include "tests/sim/flash/FlashSystems.h"
#include "tests/sim/flash/testing/FlashAlgorithmFile.h"
#include "tests/sim/flash/testing/ThumbHarness.h"

namespace ostrella::sim {
namespace {

using namespace std::chrono_literals;
using testing::FlashAlgorithm;
using testing::ReadFlashAlgorithm;
using testing::ThumbHarness;

constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kBreakpoint = kRam;  // every routine returns to a BKPT here
constexpr uint32_t kLoad = kRam + 0x20;
constexpr uint32_t kBuffer = kRam + 0x2000;
constexpr uint32_t kStack = kRam + 0x8000;

// Runs one routine of a loaded algorithm as a debugger calls it: arguments in r0..r2, the
// return address at a breakpoint, the static base in r9.
class AlgorithmCaller {
 public:
  AlgorithmCaller(ThumbHarness& core, const FlashAlgorithm& algorithm)
      : core_(core), algorithm_(algorithm) {
    core_.WriteMemory(kBreakpoint, {0x00, 0xBE});
    core_.WriteMemory(kLoad, algorithm_.image);
  }
  ThumbHarness::Result Call(const std::string& routine, std::initializer_list<uint32_t> args) {
    const auto found = algorithm_.symbols.find(routine);
    EXPECT_NE(found, algorithm_.symbols.end()) << routine;
    if (found == algorithm_.symbols.end()) return {};
    return core_.Call(kLoad + found->second, args, kStack, kBreakpoint, kLoad, 60s);
  }

 private:
  ThumbHarness& core_;
  const FlashAlgorithm& algorithm_;
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed ^ (i * 13));
  return bytes;
}

TEST(VendorFlashAlgorithmTest, Stm32F10x512InitEraseSectorProgramPage) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const FlashAlgorithm algorithm = ReadFlashAlgorithm(testdata / "flm" / "STM32F10x_512.FLM");
  ASSERT_FALSE(algorithm.image.empty());
  Stm32F1FlashSystem system = MakeStm32F1FlashSystem();
  Stm32F1FlashController& fpec = system.Controller();
  fpec.WriteFlash(0x08000800, std::vector<uint8_t>(2048, 0x00));
  ThumbHarness core(UC_CPU_ARM_CORTEX_M3, system.Peripherals(), {{kRam, 0x10000}},
                    [&] { return fpec.BusyRemaining(); });
  AlgorithmCaller algo(core, algorithm);
  const auto page = Pattern(1024, 0x5A);
  core.WriteMemory(kBuffer, page);

  auto result = algo.Call("Init", {0x08000000, 8'000'000, 2});
  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  EXPECT_FALSE(system.Watchdog().Running())
      << "the shipped option bytes select a software watchdog";

  result = algo.Call("EraseSector", {0x08000800});
  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  EXPECT_EQ(fpec.ReadFlash(0x08000800, 2048), std::vector<uint8_t>(2048, 0xFF));
  EXPECT_GE(result.elapsed, 20ms);

  result = algo.Call("ProgramPage", {0x08000800, 1024, kBuffer});
  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  EXPECT_EQ(fpec.ReadFlash(0x08000800, 1024), page);
  EXPECT_EQ(fpec.ReadFlash(0x08000C00, 1024), std::vector<uint8_t>(1024, 0xFF));
  EXPECT_EQ(fpec.Counters().programs, 512u);
  EXPECT_GE(result.elapsed, 512 * 52'500ns);

  // Programming the same page again meets written cells: the algorithm sees PGERR.
  result = algo.Call("ProgramPage", {0x08000800, 1024, kBuffer});
  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 1u);

  result = algo.Call("UnInit", {2});
  ASSERT_TRUE(result.halted) << result.failure;
  uint32_t cr = 0;
  ASSERT_TRUE(fpec.Read(Stm32F1FlashController::kCr, 4, cr));
  EXPECT_NE(cr & Stm32F1FlashController::kCrLock, 0u);
}

TEST(VendorFlashAlgorithmTest, Stm32L4xx1024ErasesAndProgramsBothBanks) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const FlashAlgorithm algorithm = ReadFlashAlgorithm(testdata / "flm" / "STM32L4xx_1024.FLM");
  ASSERT_FALSE(algorithm.image.empty());
  Stm32L4FlashSystem system = MakeStm32L4FlashSystem();
  Stm32L4FlashController& l4 = system.Controller();
  l4.WriteFlash(0x08000800, std::vector<uint8_t>(2048, 0x00));
  l4.WriteFlash(0x08080800, std::vector<uint8_t>(2048, 0x00));
  ThumbHarness core(UC_CPU_ARM_CORTEX_M4, system.Peripherals(), {{kRam, 0x18000}},
                    [&] { return l4.BusyRemaining(); });
  AlgorithmCaller algo(core, algorithm);
  const auto page = Pattern(1024, 0x3C);
  core.WriteMemory(kBuffer, page);

  auto result = algo.Call("Init", {0x08000000, 0, 2});
  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  for (uint32_t address : {0x08000800u, 0x08080800u}) {
    SCOPED_TRACE(address);
    result = algo.Call("EraseSector", {address});
    ASSERT_TRUE(result.halted) << result.failure;
    EXPECT_EQ(result.r0, 0u);
    EXPECT_EQ(l4.ReadFlash(address, 2048), std::vector<uint8_t>(2048, 0xFF));
    result = algo.Call("ProgramPage", {address, 1024, kBuffer});
    ASSERT_TRUE(result.halted) << result.failure;
    EXPECT_EQ(result.r0, 0u);
    EXPECT_EQ(l4.ReadFlash(address, 1024), page);
  }
  EXPECT_EQ(l4.Counters().sector_erases, 2u);
  EXPECT_EQ(l4.Counters().programs, 2u * 128u);

  l4.SetWriteProtected(0x08001000, true);
  result = algo.Call("EraseSector", {0x08001000});
  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 1u) << "the algorithm sees WRPERR";
}

TEST(VendorFlashAlgorithmTest, Stm32L4xx1024InitSlowsDownAHardwareWatchdogOnly) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const FlashAlgorithm algorithm = ReadFlashAlgorithm(testdata / "flm" / "STM32L4xx_1024.FLM");
  ASSERT_FALSE(algorithm.image.empty());
  struct Case {
    const char* name;
    uint32_t user_options;
    bool running;
    uint32_t prescaler;
  };
  const Case cases[] = {
      {"software watchdog", 0xFFEFF8AA, false, 0},
      {"hardware watchdog", 0xFFEEF8AA, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stm32L4FlashOptions options;
    options.user_options = c.user_options;
    Stm32L4FlashSystem system = MakeStm32L4FlashSystem(options);
    ThumbHarness core(UC_CPU_ARM_CORTEX_M4, system.Peripherals(), {{kRam, 0x18000}},
                      [&] { return system.Flash().BusyRemaining(); });
    AlgorithmCaller algo(core, algorithm);

    auto result = algo.Call("Init", {0x08000000, 0, 1});
    ASSERT_TRUE(result.halted) << result.failure;
    uint32_t prescaler = 0;
    ASSERT_TRUE(system.Watchdog().Read(IndependentWatchdog::kPr, 4, prescaler));
    EXPECT_EQ(prescaler, c.prescaler);
    EXPECT_EQ(system.Watchdog().Running(), c.running);
    result = algo.Call("EraseChip", {});
    ASSERT_TRUE(result.halted) << result.failure;
    EXPECT_EQ(result.r0, 0u);
    EXPECT_EQ(system.Controller().Counters().mass_erases, 1u);
    EXPECT_EQ(system.Watchdog().Expiries(), 0u);
  }
}

TEST(VendorFlashAlgorithmTest, Stm32H7x2048ErasesAndProgramsBothBanks) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const FlashAlgorithm algorithm = ReadFlashAlgorithm(testdata / "flm" / "STM32H7x_2048.FLM");
  ASSERT_FALSE(algorithm.image.empty());
  Stm32H7FlashSystem system = MakeStm32H7FlashSystem();
  Stm32H7FlashController& h7 = system.Controller();
  h7.WriteFlash(0x08020000, std::vector<uint8_t>(64, 0x00));
  h7.WriteFlash(0x08120000, std::vector<uint8_t>(64, 0x00));
  ThumbHarness core(UC_CPU_ARM_CORTEX_M7, system.Peripherals(), {{kRam, 0x20000}},
                    [&] { return h7.BusyRemaining(); });
  AlgorithmCaller algo(core, algorithm);
  const auto page = Pattern(1024, 0x77);
  core.WriteMemory(kBuffer, page);

  auto result = algo.Call("Init", {0x08000000, 0, 2});
  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  for (uint32_t address : {0x08020000u, 0x08120000u}) {
    SCOPED_TRACE(address);
    result = algo.Call("EraseSector", {address});
    ASSERT_TRUE(result.halted) << result.failure;
    EXPECT_EQ(result.r0, 0u);
    EXPECT_EQ(h7.ReadFlash(address, 64), std::vector<uint8_t>(64, 0xFF));
    result = algo.Call("ProgramPage", {address, 1024, kBuffer});
    ASSERT_TRUE(result.halted) << result.failure;
    EXPECT_EQ(result.r0, 0u);
    EXPECT_EQ(h7.ReadFlash(address, 1024), page);
  }
  EXPECT_EQ(h7.Counters().programs, 2u * 32u);

  result = algo.Call("UnInit", {2});
  ASSERT_TRUE(result.halted) << result.failure;
  uint32_t cr1 = 0;
  uint32_t cr2 = 0;
  ASSERT_TRUE(h7.Read(Stm32H7FlashController::kCr, 4, cr1));
  ASSERT_TRUE(h7.Read(Stm32H7FlashController::kBank2 + Stm32H7FlashController::kCr, 4, cr2));
  EXPECT_NE(cr1 & Stm32H7FlashController::kCrLock, 0u);
  EXPECT_NE(cr2 & Stm32H7FlashController::kCrLock, 0u);
}

}  // namespace
}  // namespace ostrella::sim
