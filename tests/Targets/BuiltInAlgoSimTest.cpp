#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/Targets/BuiltIn/STM32F103RC.h"
#include "core/Targets/BuiltIn/STM32L471.h"
#include "tests/sim/ChipPresets.h"
#include "tests/sim/SimChip.h"
#include "tests/sim/flash/FlashSystems.h"

namespace ostrella {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kFlashBase = 0x08000000;
constexpr uint32_t kDhcsr = 0xA05F0000;
constexpr uint32_t kDebugEn = 1u << 0;
constexpr uint32_t kHalt = 1u << 1;
// DCRSR register numbers.
constexpr uint32_t kR9 = 9, kSp = 13, kLr = 14, kPc = 15, kXpsr = 16;

// A page as the runner passes it: padded with 0x00 to a multiple of the minimum length.
std::vector<uint8_t> Padded(std::vector<uint8_t> data, uint32_t min_length) {
  while (data.size() % min_length != 0) data.push_back(0x00);
  return data;
}

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// One built-in algorithm loaded into a simulated chip with its flash system, called the way the
// runner calls it: arguments in r0-r3, r9 = StaticBase and sp = BeginStack for Init only,
// lr = LoadAddress + 1 (the header breakpoint), xPSR with the Thumb bit; the core runs until it
// halts and r0 is the result. Keeps the flash image the test expects next to the real one.
class AlgoOnChip {
 public:
  AlgoOnChip(sim::Preset preset, const FlashAlgo& algo, sim::FlashSystem& flash)
      : algo_(algo), flash_(flash) {
    sim::ChipConfig config = sim::PresetConfig(preset);
    config.flash = std::make_shared<sim::FlashSystem>(flash);
    chip_ = std::make_unique<sim::SimChip>(std::move(config));
    flash.SetResetRequestHandler([this] {
      ++resets_;
      chip_->RequestSystemReset();
    });
    chip_->Core().WriteDhcsr(kDhcsr | kDebugEn | kHalt);
    std::vector<uint8_t> image;
    for (uint32_t word : algo.Instructions) {
      for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
    chip_->WriteMemory(algo.LoadAddress, image);
    expected_ = flash.Flash().ReadFlash(kFlashBase, flash.Flash().FlashSize());
  }

  sim::SimChip& chip() { return *chip_; }
  int resets() const { return resets_; }

  std::optional<uint32_t> Call(uint32_t entry, std::vector<uint32_t> arguments, bool init,
                               std::chrono::nanoseconds limit = 5s) {
    sim::CortexCore& core = chip_->Core();
    EXPECT_EQ(core.GetState(), sim::CortexCore::State::Halted);
    for (uint32_t i = 0; i < arguments.size(); ++i) core.WriteRegister(i, arguments[i]);
    if (init) {
      core.WriteRegister(kR9, algo_.StaticBase);
      core.WriteRegister(kSp, algo_.BeginStack);
    }
    core.WriteRegister(kLr, algo_.LoadAddress + 1);
    core.WriteRegister(kXpsr, 0x01000000);
    core.WriteRegister(kPc, entry);
    core.WriteDhcsr(kDhcsr | kDebugEn);
    for (std::chrono::nanoseconds run{0};
         run < limit && core.GetState() == sim::CortexCore::State::Running; run += 1ms) {
      chip_->RunFor(1ms);
    }
    if (core.GetState() != sim::CortexCore::State::Halted) {
      ADD_FAILURE() << "the routine at 0x" << std::hex << entry << " did not halt";
      core.WriteDhcsr(kDhcsr | kDebugEn | kHalt);
      return std::nullopt;
    }
    uint32_t pc = 0;
    core.ReadRegister(kPc, pc);
    EXPECT_EQ(pc, algo_.LoadAddress) << "halted away from the header breakpoint";
    uint32_t r0 = 0;
    core.ReadRegister(0, r0);
    return r0;
  }

  std::optional<uint32_t> Init(uint32_t function = 2) {
    return Call(algo_.PcInit, {kFlashBase, 0, function}, true);
  }
  std::optional<uint32_t> UnInit(uint32_t function = 2) {
    return Call(algo_.PcUnInit, {function}, false);
  }
  std::optional<uint32_t> EraseChip() { return Call(algo_.PcEraseAll, {}, false, 30s); }
  std::optional<uint32_t> EraseSector(uint32_t address) {
    return Call(algo_.PcEraseSector, {address}, false);
  }
  std::optional<uint32_t> ProgramPage(uint32_t address, const std::vector<uint8_t>& data) {
    const std::vector<uint8_t> page = Padded(data, algo_.MinProgramLength);
    chip_->WriteMemory(algo_.BeginData, page);
    return Call(algo_.PcProgramPage, {address, static_cast<uint32_t>(page.size()), algo_.BeginData},
                false);
  }
  uint32_t Register(uint32_t regsel) {
    uint32_t value = 0;
    chip_->Core().ReadRegister(regsel, value);
    return value;
  }

  // Flash contents written past the controller (as if programmed earlier), also expected.
  void Preload(uint32_t address, const std::vector<uint8_t>& data) {
    flash_.Flash().WriteFlash(address, data);
    Expect(address, data);
  }
  void Expect(uint32_t address, const std::vector<uint8_t>& data) {
    std::copy(data.begin(), data.end(), expected_.begin() + (address - kFlashBase));
  }
  void ExpectErased(uint32_t address, uint32_t length) {
    std::fill_n(expected_.begin() + (address - kFlashBase), length, 0xFF);
  }

  // Bit for bit; on a difference, names the first differing address.
  void CheckFlash() {
    const std::vector<uint8_t> actual = flash_.Flash().ReadFlash(kFlashBase, expected_.size());
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected_.begin());
    EXPECT_TRUE(diff.first == actual.end())
        << "flash differs at 0x" << std::hex << kFlashBase + (diff.first - actual.begin()) << ": 0x"
        << int{*diff.first} << " instead of 0x" << int{*diff.second};
  }

 private:
  const FlashAlgo& algo_;
  sim::FlashSystem& flash_;
  std::unique_ptr<sim::SimChip> chip_;
  std::vector<uint8_t> expected_;
  int resets_ = 0;
};

constexpr uint32_t kIwdgPr = 0x40003004, kIwdgRlr = 0x40003008;

sim::Stm32F1FlashOptions F1WithHardwareWatchdog(bool hardware) {
  sim::Stm32F1FlashOptions options;
  if (hardware) options.option_bytes &= ~sim::Stm32F1FlashController::kObrWdgSw;
  return options;
}

sim::Stm32L4FlashOptions L4WithHardwareWatchdog(bool hardware) {
  sim::Stm32L4FlashOptions options;
  if (hardware) options.user_options &= ~sim::Stm32L4FlashController::kOptrIwdgSw;
  return options;
}

// ---- Both algorithms -------------------------------------------------------------------------

// A built-in algorithm on the simulated chip it is made for, with the facts of that chip's flash
// controller (RM0008, RM0351) that the shared tests need.
struct AlgoCase {
  const char* name;
  sim::Preset preset;
  const FlashAlgo& (*algo)();
  sim::FlashSystem (*make_flash)(bool hardware_watchdog);
  uint32_t flash_size;
  uint32_t program_unit;  // bytes the controller programs at once
  uint32_t status_register;
  uint32_t control_register;
  // The control bits an operation sets and clears again (the lock bits are left out).
  uint32_t operation_bits;
  uint32_t program_error;  // the status flag of programming over programmed cells
  uint32_t protect_error;  // the status flag of programming write-protected cells
  // Pages erased one after the other: the first and the last, and bank boundaries.
  std::vector<uint32_t> pages;
  uint32_t page_size;
  // Write protection's unit holding the address, and the unprotected one after it.
  uint32_t protected_address;
  uint32_t protection_unit;
};

void PrintTo(const AlgoCase& c, std::ostream* os) { *os << c.name; }

const AlgoCase kAlgoCases[] = {
    {.name = "STM32F103RC",
     .preset = sim::Preset::Stm32F103Rc,
     .algo = []() -> const FlashAlgo& { return *STM32F103RC::Instance()->FlashAlgo(); },
     .make_flash = [](bool hardware_watchdog) -> sim::FlashSystem {
       return sim::MakeStm32F1FlashSystem(F1WithHardwareWatchdog(hardware_watchdog));
     },
     .flash_size = 0x80000,
     .program_unit = 2,
     .status_register = 0x4002200C,
     .control_register = 0x40022010,
     .operation_bits = 0xFFFFFFFF,
     .program_error = sim::Stm32F1FlashController::kSrPgerr,
     .protect_error = sim::Stm32F1FlashController::kSrWrprterr,
     .pages = {0x08000000, 0x0807F800, 0x08001000},
     .page_size = 2048,
     .protected_address = 0x08001000,  // pages 2 and 3 are protected together
     .protection_unit = 4096},
    {.name = "STM32L471",
     .preset = sim::Preset::Stm32L471,
     .algo = []() -> const FlashAlgo& { return *STM32L471::Instance()->FlashAlgo(); },
     .make_flash = [](bool hardware_watchdog) -> sim::FlashSystem {
       return sim::MakeStm32L4FlashSystem(L4WithHardwareWatchdog(hardware_watchdog));
     },
     .flash_size = 0x100000,
     .program_unit = 8,
     .status_register = 0x40022010,
     .control_register = 0x40022014,
     .operation_bits = ~(1u << 31 | 1u << 30),  // LOCK and OPTLOCK
     .program_error = sim::Stm32L4FlashController::kSrProgerr,
     .protect_error = sim::Stm32L4FlashController::kSrWrperr,
     .pages = {0x08000000, 0x080FF800, 0x08080000, 0x0807F800, 0x08080800},
     .page_size = 2048,
     .protected_address = 0x08080000,
     .protection_unit = 2048},
};

class BuiltInAlgoSimTest : public ::testing::TestWithParam<AlgoCase> {
 protected:
  explicit BuiltInAlgoSimTest(bool hardware_watchdog = false)
      : flash(GetParam().make_flash(hardware_watchdog)),
        f(GetParam().preset, GetParam().algo(), flash) {}

  const AlgoCase& c() const { return GetParam(); }
  uint32_t FlashEnd() const { return kFlashBase + c().flash_size; }
  // No operation left running: its control bits are clear again.
  void ExpectNoOperationPending() {
    EXPECT_EQ(f.chip().ReadWord(c().control_register) & c().operation_bits, 0u);
  }

  sim::FlashSystem flash;
  AlgoOnChip f;
};

class BuiltInAlgoHardwareWatchdogSimTest : public BuiltInAlgoSimTest {
 protected:
  BuiltInAlgoHardwareWatchdogSimTest() : BuiltInAlgoSimTest(true) {}
};

// The hardware watchdog resets the chip within about half a second of the reset that starts an
// operation unless Init stretches it and every wait keeps it fed.
TEST_P(BuiltInAlgoHardwareWatchdogSimTest, InitStretchesTheWatchdogAndEveryWaitKeepsItFed) {
  ASSERT_TRUE(flash.Flash().HardwareWatchdogSelected());
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.chip().ReadWord(kIwdgPr), 6u);
  EXPECT_EQ(f.chip().ReadWord(kIwdgRlr), 0xFFFu);
  // The host takes its time between two calls: longer than the reset period, shorter than the
  // stretched one (about half a minute).
  f.chip().RunFor(2s);
  f.Preload(kFlashBase, Pattern(4096, 20));
  f.Preload(FlashEnd() - 4096, Pattern(4096, 21));
  EXPECT_EQ(f.EraseChip(), 0u);
  f.ExpectErased(kFlashBase, c().flash_size);
  f.chip().RunFor(2s);
  EXPECT_EQ(f.EraseSector(0x08001000), 0u);
  const auto data = Pattern(1024, 22);
  EXPECT_EQ(f.ProgramPage(0x08000400, data), 0u);
  f.Expect(0x08000400, data);
  EXPECT_EQ(flash.Watchdog().Expiries(), 0u);
  EXPECT_EQ(f.resets(), 0);
  EXPECT_GT(flash.Watchdog().Counter(), 0xFF0u);  // refreshed while it waited
  f.CheckFlash();
}

TEST_P(BuiltInAlgoSimTest, EraseChipUnlocksAndErasesEverything) {
  const uint32_t middle = kFlashBase + c().flash_size / 2;  // the bank boundary of a dual bank
  f.Preload(kFlashBase, Pattern(4096, 1));
  f.Preload(middle - 0x1000, Pattern(0x2000, 2));
  f.Preload(FlashEnd() - 4096, Pattern(4096, 3));
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.EraseChip(), 0u);
  f.ExpectErased(kFlashBase, c().flash_size);
  f.CheckFlash();
  ExpectNoOperationPending();
}

TEST_P(BuiltInAlgoSimTest, EraseSectorErasesOnlyItsPage) {
  f.Preload(kFlashBase, Pattern(c().flash_size, 4));
  ASSERT_EQ(f.Init(), 0u);
  for (uint32_t page : c().pages) {
    SCOPED_TRACE(page);
    EXPECT_EQ(f.EraseSector(page), 0u);
    f.ExpectErased(page, c().page_size);
    f.CheckFlash();
  }
  ExpectNoOperationPending();
}

TEST_P(BuiltInAlgoSimTest, ProgramPageWritesFullAndPartialPages) {
  ASSERT_EQ(f.Init(), 0u);
  const auto full = Pattern(1024, 5);
  EXPECT_EQ(f.ProgramPage(0x08000400, full), 0u);
  f.Expect(0x08000400, full);
  const auto second_bank = Pattern(1024, 6);
  EXPECT_EQ(f.ProgramPage(kFlashBase + c().flash_size / 2, second_bank), 0u);
  f.Expect(kFlashBase + c().flash_size / 2, second_bank);
  f.CheckFlash();

  // Three bytes at the end go out padded to the program unit; the pad bytes are programmed as
  // 0x00.
  const std::vector<uint8_t> three{0x11, 0x22, 0x33};
  std::vector<uint8_t> padded = three;
  padded.resize((three.size() + c().program_unit - 1) / c().program_unit * c().program_unit);
  EXPECT_EQ(f.ProgramPage(FlashEnd() - 8, three), 0u);
  f.Expect(FlashEnd() - 8, padded);
  f.CheckFlash();
  ExpectNoOperationPending();
}

TEST_P(BuiltInAlgoSimTest, ProgramPageOverProgrammedCellsReportsTheErrorAndFails) {
  const uint32_t unit = c().program_unit;
  f.Preload(0x08000800 + 2 * unit, Pattern(unit, 7));
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.ProgramPage(0x08000800, Pattern(64, 8)), 1u);
  f.Expect(0x08000800, Pattern(2 * unit, 8));  // the units before the refused one
  f.CheckFlash();
  EXPECT_NE(f.chip().ReadWord(c().status_register) & c().program_error, 0u);
  ExpectNoOperationPending();

  // The flag stays readable, yet the next operation starts clean.
  EXPECT_EQ(f.ProgramPage(0x08000100, Pattern(8, 9)), 0u);
  f.Expect(0x08000100, Pattern(8, 9));
  f.CheckFlash();
}

TEST_P(BuiltInAlgoSimTest, WriteProtectedFlashFailsEveryOperation) {
  const uint32_t address = c().protected_address;
  f.Preload(address, Pattern(c().protection_unit, 10));
  flash.Flash().SetWriteProtected(address, true);
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.ProgramPage(address + c().protection_unit - 1024, Pattern(1024, 11)), 1u);
  EXPECT_NE(f.chip().ReadWord(c().status_register) & c().protect_error, 0u);
  EXPECT_EQ(f.EraseSector(address), 1u);
  EXPECT_EQ(f.EraseChip(), 1u);
  f.CheckFlash();
  const uint32_t next = address + c().protection_unit;  // not protected
  f.Preload(next, Pattern(c().page_size, 12));
  EXPECT_EQ(f.EraseSector(next), 0u);
  f.ExpectErased(next, c().page_size);
  f.CheckFlash();
}

TEST_P(BuiltInAlgoSimTest, InjectedProgrammingErrorFailsAndTheNextProgramWorks) {
  ASSERT_EQ(f.Init(), 0u);
  flash.Flash().InjectProgramErrors(1);
  EXPECT_EQ(f.ProgramPage(kFlashBase, Pattern(16, 13)), 1u);
  f.CheckFlash();
  EXPECT_EQ(f.ProgramPage(kFlashBase, Pattern(16, 13)), 0u);
  f.Expect(kFlashBase, Pattern(16, 13));
  f.CheckFlash();
}

std::string CaseName(const ::testing::TestParamInfo<AlgoCase>& param_info) {
  return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, BuiltInAlgoSimTest, ::testing::ValuesIn(kAlgoCases), CaseName);
INSTANTIATE_TEST_SUITE_P(BuiltIn, BuiltInAlgoHardwareWatchdogSimTest,
                         ::testing::ValuesIn(kAlgoCases), CaseName);

// ---- STM32F103RC ---------------------------------------------------------------------------

constexpr uint32_t kF1Sr = 0x4002200C;

class F1AlgoSimTest : public ::testing::Test {
 protected:
  sim::Stm32F1FlashSystem flash{sim::MakeStm32F1FlashSystem()};
  AlgoOnChip f{sim::Preset::Stm32F103Rc, *STM32F103RC::Instance()->FlashAlgo(), flash};
};

TEST_F(F1AlgoSimTest, InitClearsStaleStatusFlags) {
  flash.Controller().ForceErrorFlags(sim::Stm32F1FlashController::kSrPgerr |
                                     sim::Stm32F1FlashController::kSrWrprterr);
  EXPECT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.chip().ReadWord(kF1Sr), 0u);
  EXPECT_EQ(f.chip().ReadWord(kIwdgPr), 0u);  // software watchdog: left alone
  EXPECT_EQ(f.Register(kSp), 0x20002800u);    // balanced
  f.CheckFlash();
}

// The header's checksum routine (offset 4) sums a block with a one-bit left rotation before
// each byte; both images carry the same routine.
TEST_F(F1AlgoSimTest, ChecksumRoutineSumsTheBlock) {
  const auto data = Pattern(300, 9);
  uint32_t sum = 0;
  for (uint8_t byte : data) sum = ((sum << 1) | (sum >> 31)) + byte;
  const FlashAlgo& algo = *STM32F103RC::Instance()->FlashAlgo();
  f.chip().WriteMemory(algo.BeginData, data);
  EXPECT_EQ(f.Call(algo.LoadAddress + 4, {algo.BeginData, 300}, true), sum);
  EXPECT_EQ(f.Call(algo.LoadAddress + 4, {algo.BeginData, 0}, false), 0u);
}

// ---- STM32L471 -----------------------------------------------------------------------------

constexpr uint32_t kL4Acr = 0x40022000, kL4Sr = 0x40022010, kL4Cr = 0x40022014;
constexpr uint32_t kL4Lock = 1u << 31;

class L4AlgoSimTest : public ::testing::Test {
 protected:
  sim::Stm32L4FlashSystem flash{sim::MakeStm32L4FlashSystem()};
  AlgoOnChip f{sim::Preset::Stm32L471, *STM32L471::Instance()->FlashAlgo(), flash};
};

TEST_F(L4AlgoSimTest, InitUnlocksAndClearsFlagsAndKeepsR9AndSp) {
  flash.Controller().ForceErrorFlags(sim::Stm32L4FlashController::kSrProgerr |
                                     sim::Stm32L4FlashController::kSrPgserr);
  EXPECT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.chip().ReadWord(kL4Cr) & kL4Lock, 0u);
  EXPECT_EQ(f.chip().ReadWord(kL4Acr), 0u);
  EXPECT_EQ(f.chip().ReadWord(kL4Sr), 0u);
  EXPECT_EQ(f.chip().ReadWord(kIwdgPr), 0u);  // software watchdog: left alone
  EXPECT_EQ(f.Register(kR9), 0x200001B8u);
  EXPECT_EQ(f.Register(kSp), 0x20000400u);
  EXPECT_EQ(f.chip().ReadWord(0x200001B8), 1u);  // the static word: two banks
  // A second Init finds the controller unlocked and must not send the keys again (a key to an
  // unlocked controller locks it until reset).
  EXPECT_EQ(f.Init(1), 0u);
  EXPECT_EQ(f.chip().ReadWord(kL4Cr) & kL4Lock, 0u);
}

TEST_F(L4AlgoSimTest, EraseSectorOutsideTheFlashFails) {
  f.Preload(0x08000000, Pattern(0x100000, 16));
  ASSERT_EQ(f.Init(), 0u);
  for (uint32_t address : {0x08100000u, 0x07FFF800u, 0x20000000u}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(f.EraseSector(address), 1u);
  }
  f.CheckFlash();
}

TEST_F(L4AlgoSimTest, UnInitLocksTheController) {
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.UnInit(), 0u);
  EXPECT_NE(f.chip().ReadWord(kL4Cr) & kL4Lock, 0u);
  ASSERT_EQ(f.Init(1), 0u);  // and the next Init unlocks it again
  EXPECT_EQ(f.chip().ReadWord(kL4Cr) & kL4Lock, 0u);
}

}  // namespace
}  // namespace ostrella
