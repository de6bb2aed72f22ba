/*
 * Loads vendor flash algorithms (FLM files from the test data) into a Cortex-M emulator and runs
 * their routines against the flash models. Each test checks the routine's r0 result and then the
 * model's array, counters, lock bits and watchdog. Each ThumbHarness gets the system's
 * peripherals, a RAM region at kRam and a callback returning the controller's BusyRemaining().
 * AlgorithmCaller copies the image and the return breakpoint into that RAM once. Each Call then
 * runs one named routine until it reaches the breakpoint. The routines run in order on one core,
 * so state left by Init carries over to later calls.
 */
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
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
using test::FlashAlgorithm;
using test::ReadFlashAlgorithm;
using test::ThumbHarness;

// RAM layout: breakpoint at the start, image from 0x20, page buffer at 0x2000, and kStack passed
// as the stack for each call; all of it must lie inside the RAM size given to the harness.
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
    // These two bytes at kBreakpoint are where every routine returns.
    core_.WriteMemory(kBreakpoint, {0x00, 0xBE});
    core_.WriteMemory(kLoad, algorithm_.image);
  }
  // An unknown routine name records a failure and returns a default-constructed Result without
  // running anything.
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

// Byte i is seed XOR (i * 13), truncated to 8 bits. With seed 0x5A, byte 1 is 0x5A ^ 0x0D = 0x57,
// and byte 20 is 0x5A ^ 0x04 = 0x5E (260 keeps its low byte 0x04).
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
  // The page starts as zeros so that the erase is visible.
  fpec.WriteFlash(0x08000800, std::vector<uint8_t>(2048, 0x00));
  ThumbHarness core(UC_CPU_ARM_CORTEX_M3, system.Peripherals(), {{kRam, 0x10000}},
                    [&] { return fpec.BusyRemaining(); });
  AlgorithmCaller algo(core, algorithm);
  const auto page = Pattern(1024, 0x5A);
  core.WriteMemory(kBuffer, page);

  auto result = algo.Call("Init", {0x08000000, 8'000'000, 2});
  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  // The shipped option bytes leave the watchdog stopped after Init.
  EXPECT_FALSE(system.Watchdog().Running())
      << "the shipped option bytes select a software watchdog";

  result = algo.Call("EraseSector", {0x08000800});
  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  EXPECT_EQ(fpec.ReadFlash(0x08000800, 2048), std::vector<uint8_t>(2048, 0xFF));
  // elapsed includes the time the controller stays busy, so it must reach the page-erase time.
  EXPECT_GE(result.elapsed, 20ms);

  result = algo.Call("ProgramPage", {0x08000800, 1024, kBuffer});
  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  EXPECT_EQ(fpec.ReadFlash(0x08000800, 1024), page);
  EXPECT_EQ(fpec.ReadFlash(0x08000C00, 1024), std::vector<uint8_t>(1024, 0xFF));
  // 512 program operations for 1024 bytes means two bytes each; elapsed is at least 512 × 52.5 µs.
  EXPECT_EQ(fpec.Counters().programs, 512u);
  EXPECT_GE(result.elapsed, 512 * 52'500ns);

  // Programming the same page again meets written cells: the algorithm sees PGERR.
  result = algo.Call("ProgramPage", {0x08000800, 1024, kBuffer});
  ASSERT_TRUE(result.halted) << result.failure;
  // A non-zero r0 is the algorithm's failure report.
  EXPECT_EQ(result.r0, 1u);

  result = algo.Call("UnInit", {2});
  ASSERT_TRUE(result.halted) << result.failure;
  uint32_t cr = 0;
  // The controller's own Read takes a register offset, not a bus address.
  ASSERT_TRUE(fpec.Read(Stm32F1FlashController::kCr, 4, cr));
  EXPECT_NE(cr & Stm32F1FlashController::kCrLock, 0u);
}

// Only the hardware-watchdog options lead Init to leave the prescaler at 6 and the watchdog
// running.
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
    // A chip erase is one mass erase lasting 22.13 ms; zero expiries show the watchdog outlasts
    // it.
    result = algo.Call("EraseChip", {});
    ASSERT_TRUE(result.halted) << result.failure;
    EXPECT_EQ(result.r0, 0u);
    EXPECT_EQ(system.Controller().Counters().mass_erases, 1u);
    EXPECT_EQ(system.Watchdog().Expiries(), 0u);
  }
}

// A dual-bank chip's vendor algorithm on its flash model.
struct DualBankCase {
  const char* name;
  const char* flm;
  uc_cpu_arm cpu;
  uint32_t ram_size;
  // Returns the system by value; the lambdas below wrap each chip's factory.
  FlashSystem (*make_system)();
  std::vector<uint32_t> sectors;  // one in each bank
  uint32_t checked;               // bytes of each sector written before the erase, then checked
  uint64_t programs_per_page;     // the controller's program operations for one 1 KiB page
  // A sector to write-protect, for an algorithm that reports the error.
  std::optional<uint32_t> protected_sector;
  std::vector<uint32_t> control_registers;  // one a bank
  uint32_t lock_bit;
};

// Lets gtest print a case by its name.
void PrintTo(const DualBankCase& c, std::ostream* os) { *os << c.name; }

class DualBankVendorAlgorithmTest : public ::testing::TestWithParam<DualBankCase> {};

// A sector in each bank erased and programmed, a write-protected sector refused, and every
// bank locked again by UnInit.
TEST_P(DualBankVendorAlgorithmTest, ErasesAndProgramsBothBanksAndLocksThem) {
  const DualBankCase& c = GetParam();
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const FlashAlgorithm algorithm = ReadFlashAlgorithm(testdata / "flm" / c.flm);
  ASSERT_FALSE(algorithm.image.empty());
  // Used only through the FlashController interface, so one test body serves both chips.
  FlashSystem system = c.make_system();
  FlashController& flash = system.Flash();
  // The first checked bytes of each sector start as zeros so the erase shows.
  for (uint32_t sector : c.sectors) flash.WriteFlash(sector, std::vector<uint8_t>(c.checked, 0));
  ThumbHarness core(c.cpu, system.Peripherals(), {{kRam, c.ram_size}},
                    [&] { return flash.BusyRemaining(); });
  AlgorithmCaller algo(core, algorithm);
  const auto page = Pattern(1024, 0x3C);
  core.WriteMemory(kBuffer, page);

  auto result = algo.Call("Init", {0x08000000, 0, 2});
  ASSERT_TRUE(result.halted) << result.failure;
  EXPECT_EQ(result.r0, 0u);
  for (uint32_t address : c.sectors) {
    SCOPED_TRACE(address);
    result = algo.Call("EraseSector", {address});
    ASSERT_TRUE(result.halted) << result.failure;
    EXPECT_EQ(result.r0, 0u);
    EXPECT_EQ(flash.ReadFlash(address, c.checked), std::vector<uint8_t>(c.checked, 0xFF));
    result = algo.Call("ProgramPage", {address, 1024, kBuffer});
    ASSERT_TRUE(result.halted) << result.failure;
    EXPECT_EQ(result.r0, 0u);
    EXPECT_EQ(flash.ReadFlash(address, 1024), page);
  }
  // One sector erase per sector, and programs_per_page operations for each 1 KiB page.
  EXPECT_EQ(flash.Counters().sector_erases, c.sectors.size());
  EXPECT_EQ(flash.Counters().programs, c.sectors.size() * c.programs_per_page);

  // Only run for algorithms whose EraseSector reports the error.
  if (c.protected_sector) {
    flash.SetWriteProtected(*c.protected_sector, true);
    result = algo.Call("EraseSector", {*c.protected_sector});
    ASSERT_TRUE(result.halted) << result.failure;
    EXPECT_EQ(result.r0, 1u) << "the algorithm sees the write-protection error";
  }

  result = algo.Call("UnInit", {2});
  ASSERT_TRUE(result.halted) << result.failure;
  // Offsets into the controller's registers; the H7 case checks one control register per bank.
  for (uint32_t control : c.control_registers) {
    uint32_t value = 0;
    ASSERT_TRUE(flash.Read(control, 4, value));
    EXPECT_NE(value & c.lock_bit, 0u) << "control register at 0x" << std::hex << control;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Vendor, DualBankVendorAlgorithmTest,
    ::testing::Values(
        DualBankCase{.name = "STM32L4xx_1024",
                     .flm = "STM32L4xx_1024.FLM",
                     .cpu = UC_CPU_ARM_CORTEX_M4,
                     .ram_size = 0x18000,
                     .make_system = []() -> FlashSystem { return MakeStm32L4FlashSystem(); },
                     .sectors = {0x08000800, 0x08080800},
                     .checked = 2048,
                     .programs_per_page = 128,  // double-words
                     .protected_sector = 0x08001000,
                     .control_registers = {Stm32L4FlashController::kCr},
                     .lock_bit = Stm32L4FlashController::kCrLock},
        DualBankCase{
            .name = "STM32H7x_2048",
            .flm = "STM32H7x_2048.FLM",
            .cpu = UC_CPU_ARM_CORTEX_M7,
            .ram_size = 0x20000,
            .make_system = []() -> FlashSystem { return MakeStm32H7FlashSystem(); },
            .sectors = {0x08020000, 0x08120000},
            .checked = 64,
            .programs_per_page = 32,  // 256-bit flash words
            // Its EraseSector returns 0 although the controller raises WRPERR.
            .protected_sector = std::nullopt,
            .control_registers = {Stm32H7FlashController::kCr,
                                  Stm32H7FlashController::kBank2 + Stm32H7FlashController::kCr},
            .lock_bit = Stm32H7FlashController::kCrLock}),
    [](const ::testing::TestParamInfo<DualBankCase>& param_info) {
      // Any '.' in a case name becomes '_' in the test name.
      std::string name = param_info.param.name;
      std::replace(name.begin(), name.end(), '.', '_');
      return name;
    });

}  // namespace
}  // namespace ostrella::sim
