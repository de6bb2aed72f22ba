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

// ---- STM32F103RC ---------------------------------------------------------------------------

constexpr uint32_t kF1Sr = 0x4002200C, kF1Cr = 0x40022010;
constexpr uint32_t kIwdgPr = 0x40003004, kIwdgRlr = 0x40003008;

sim::Stm32F1FlashOptions F1WithHardwareWatchdog(bool hardware) {
  sim::Stm32F1FlashOptions options;
  if (hardware) options.option_bytes &= ~sim::Stm32F1FlashController::kObrWdgSw;
  return options;
}

class F1AlgoSimTest : public ::testing::Test {
 protected:
  explicit F1AlgoSimTest(bool hardware_watchdog = false)
      : flash(sim::MakeStm32F1FlashSystem(F1WithHardwareWatchdog(hardware_watchdog))),
        f(sim::Preset::Stm32F103Rc, *STM32F103RC::Instance()->FlashAlgo(), flash) {}
  sim::Stm32F1FlashSystem flash;
  AlgoOnChip f;
};

class F1HardwareWatchdogSimTest : public F1AlgoSimTest {
 protected:
  F1HardwareWatchdogSimTest() : F1AlgoSimTest(true) {}
};

// The hardware watchdog resets the chip about 410 ms after the reset that starts an operation
// unless Init stretches it and every wait keeps it fed.
TEST_F(F1HardwareWatchdogSimTest, InitStretchesTheWatchdogAndEveryWaitKeepsItFed) {
  ASSERT_TRUE(flash.Controller().HardwareWatchdogSelected());
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.chip().ReadWord(kIwdgPr), 6u);
  EXPECT_EQ(f.chip().ReadWord(kIwdgRlr), 0xFFFu);
  // The host takes its time between two calls: longer than the reset period, shorter than
  // the stretched one (about 26 s).
  f.chip().RunFor(2s);
  f.Preload(0x08000000, Pattern(4096, 20));
  EXPECT_EQ(f.EraseChip(), 0u);
  f.ExpectErased(0x08000000, 0x80000);
  f.chip().RunFor(2s);
  EXPECT_EQ(f.EraseSector(0x08001000), 0u);
  const auto data = Pattern(1024, 21);
  EXPECT_EQ(f.ProgramPage(0x08000400, data), 0u);
  f.Expect(0x08000400, data);
  EXPECT_EQ(flash.Watchdog().Expiries(), 0u);
  EXPECT_EQ(f.resets(), 0);
  EXPECT_GT(flash.Watchdog().Counter(), 0xFF0u);  // refreshed while it waited
  f.CheckFlash();
}

TEST_F(F1AlgoSimTest, InitClearsStaleStatusFlags) {
  flash.Controller().ForceErrorFlags(sim::Stm32F1FlashController::kSrPgerr |
                                     sim::Stm32F1FlashController::kSrWrprterr);
  EXPECT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.chip().ReadWord(kF1Sr), 0u);
  EXPECT_EQ(f.chip().ReadWord(kIwdgPr), 0u);  // software watchdog: left alone
  EXPECT_EQ(f.Register(kSp), 0x20002800u);    // balanced
  f.CheckFlash();
}

TEST_F(F1AlgoSimTest, EraseChipUnlocksAndErasesEverything) {
  f.Preload(0x08000000, Pattern(4096, 1));
  f.Preload(0x0807F000, Pattern(4096, 2));
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.EraseChip(), 0u);
  f.ExpectErased(0x08000000, 0x80000);
  f.CheckFlash();
  EXPECT_EQ(f.chip().ReadWord(kF1Cr), 0u);  // unlocked, MER cleared
}

TEST_F(F1AlgoSimTest, EraseSectorErasesOnlyItsPage) {
  f.Preload(0x08000000, Pattern(0x80000, 3));
  ASSERT_EQ(f.Init(), 0u);
  for (uint32_t page : {0x08000000u, 0x0807F800u, 0x08001000u}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(f.EraseSector(page), 0u);
    f.ExpectErased(page, 2048);
    f.CheckFlash();
  }
  EXPECT_EQ(f.chip().ReadWord(kF1Cr), 0u);  // PER cleared
}

TEST_F(F1AlgoSimTest, ProgramPageWritesFullAndPartialPages) {
  ASSERT_EQ(f.Init(), 0u);
  const auto full = Pattern(1024, 4);
  EXPECT_EQ(f.ProgramPage(0x08000400, full), 0u);
  f.Expect(0x08000400, full);
  f.CheckFlash();

  // Three bytes go out padded to four; the pad byte is programmed as 0x00.
  EXPECT_EQ(f.ProgramPage(0x0807FFFC, {0x11, 0x22, 0x33}), 0u);
  f.Expect(0x0807FFFC, {0x11, 0x22, 0x33, 0x00});
  f.CheckFlash();
  EXPECT_EQ(f.chip().ReadWord(kF1Cr), 0u);  // PG cleared
}

TEST_F(F1AlgoSimTest, ProgramPageOverProgrammedCellsFails) {
  f.Preload(0x08000804, {0x12, 0x34});
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.ProgramPage(0x08000800, Pattern(64, 5)), 1u);
  f.Expect(0x08000800, Pattern(4, 5));  // the half-words before the refused one
  f.CheckFlash();
  EXPECT_EQ(f.chip().ReadWord(kF1Cr), 0u);
}

TEST_F(F1AlgoSimTest, WriteProtectedPagesFailEveryOperation) {
  f.Preload(0x08001000, Pattern(4096, 6));
  flash.Flash().SetWriteProtected(0x08001000, true);  // one 4 KiB group: pages 2 and 3
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.ProgramPage(0x08001800, Pattern(1024, 7)), 1u);
  EXPECT_EQ(f.EraseSector(0x08001000), 1u);
  EXPECT_EQ(f.EraseChip(), 1u);
  f.CheckFlash();
  EXPECT_EQ(f.EraseSector(0x08002000), 0u);  // the next page is not protected
  f.ExpectErased(0x08002000, 2048);
  f.CheckFlash();
}

TEST_F(F1AlgoSimTest, InjectedProgrammingErrorFails) {
  ASSERT_EQ(f.Init(), 0u);
  flash.Flash().InjectProgramErrors(1);
  EXPECT_EQ(f.ProgramPage(0x08000000, Pattern(16, 8)), 1u);
  f.CheckFlash();
  EXPECT_EQ(f.ProgramPage(0x08000000, Pattern(16, 8)), 0u);
  f.Expect(0x08000000, Pattern(16, 8));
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
// FLASH_CR without LOCK and OPTLOCK, which only the key sequences change.
constexpr uint32_t kL4CrOperation = ~(kL4Lock | 1u << 30);
sim::Stm32L4FlashOptions WithHardwareWatchdog(bool hardware) {
  sim::Stm32L4FlashOptions options;
  if (hardware) options.user_options &= ~sim::Stm32L4FlashController::kOptrIwdgSw;
  return options;
}

class L4AlgoSimTest : public ::testing::Test {
 protected:
  explicit L4AlgoSimTest(bool hardware_watchdog = false)
      : flash(sim::MakeStm32L4FlashSystem(WithHardwareWatchdog(hardware_watchdog))),
        f(sim::Preset::Stm32L471, *STM32L471::Instance()->FlashAlgo(), flash) {}
  sim::Stm32L4FlashSystem flash;
  AlgoOnChip f;
};

class L4HardwareWatchdogSimTest : public L4AlgoSimTest {
 protected:
  L4HardwareWatchdogSimTest() : L4AlgoSimTest(true) {}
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

TEST_F(L4HardwareWatchdogSimTest, InitStretchesTheWatchdogAndEraseChipKeepsItFed) {
  ASSERT_TRUE(flash.Controller().HardwareWatchdogSelected());
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.chip().ReadWord(kIwdgPr), 6u);
  EXPECT_EQ(f.chip().ReadWord(kIwdgRlr), 0xFFFu);
  // The host takes its time between two calls: longer than the reset period (512 ms), shorter
  // than the stretched one (about 32 s).
  f.chip().RunFor(2s);
  f.Preload(0x08000000, Pattern(4096, 10));
  f.Preload(0x080FF000, Pattern(4096, 11));
  EXPECT_EQ(f.EraseChip(), 0u);
  EXPECT_EQ(flash.Watchdog().Expiries(), 0u);
  EXPECT_EQ(f.resets(), 0);
  EXPECT_GT(flash.Watchdog().Counter(), 0xFF0u);  // refreshed while it waited
  f.ExpectErased(0x08000000, 0x100000);
  f.CheckFlash();
}

TEST_F(L4AlgoSimTest, EraseChipErasesBothBanks) {
  f.Preload(0x08000000, Pattern(4096, 12));
  f.Preload(0x0807F000, Pattern(0x2000, 13));
  f.Preload(0x080FF000, Pattern(4096, 14));
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.EraseChip(), 0u);
  f.ExpectErased(0x08000000, 0x100000);
  f.CheckFlash();
  EXPECT_EQ(f.chip().ReadWord(kL4Cr) & kL4CrOperation, 0u);  // MER1 and MER2 cleared
}

TEST_F(L4AlgoSimTest, EraseSectorErasesOnlyItsPageInItsBank) {
  f.Preload(0x08000000, Pattern(0x100000, 15));
  ASSERT_EQ(f.Init(), 0u);
  for (uint32_t page : {0x08000000u, 0x080FF800u, 0x08080000u, 0x0807F800u, 0x08080800u}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(f.EraseSector(page), 0u);
    f.ExpectErased(page, 2048);
    f.CheckFlash();
  }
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

TEST_F(L4AlgoSimTest, ProgramPageWritesFullAndPartialPages) {
  ASSERT_EQ(f.Init(), 0u);
  const auto full = Pattern(1024, 17);
  EXPECT_EQ(f.ProgramPage(0x08080000, full), 0u);
  f.Expect(0x08080000, full);
  f.CheckFlash();

  // Three bytes go out padded to eight.
  EXPECT_EQ(f.ProgramPage(0x080FFFF8, {0xA1, 0xB2, 0xC3}), 0u);
  f.Expect(0x080FFFF8, {0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0});
  f.CheckFlash();
  EXPECT_EQ(f.chip().ReadWord(kL4Cr) & kL4CrOperation, 0u);  // PG cleared
}

TEST_F(L4AlgoSimTest, ProgramPageOverProgrammedCellsReportsTheErrorAndFails) {
  f.Preload(0x08000010, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.ProgramPage(0x08000000, Pattern(64, 18)), 1u);
  f.Expect(0x08000000, Pattern(16, 18));  // the double-words before the refused one
  f.CheckFlash();
  EXPECT_NE(f.chip().ReadWord(kL4Sr) & sim::Stm32L4FlashController::kSrProgerr, 0u);
  EXPECT_EQ(f.chip().ReadWord(kL4Cr) & kL4CrOperation, 0u);

  // The flag stays readable, yet the next operation starts clean.
  EXPECT_EQ(f.ProgramPage(0x08000100, Pattern(8, 19)), 0u);
  f.Expect(0x08000100, Pattern(8, 19));
  f.CheckFlash();
}

TEST_F(L4AlgoSimTest, WriteProtectedPageFails) {
  f.Preload(0x08080000, Pattern(2048, 20));
  flash.Flash().SetWriteProtected(0x08080000, true);
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.ProgramPage(0x08080000, Pattern(1024, 21)), 1u);
  EXPECT_NE(f.chip().ReadWord(kL4Sr) & sim::Stm32L4FlashController::kSrWrperr, 0u);
  EXPECT_EQ(f.EraseSector(0x08080000), 1u);
  EXPECT_EQ(f.EraseChip(), 1u);
  f.CheckFlash();
}

TEST_F(L4AlgoSimTest, InjectedProgrammingErrorFails) {
  ASSERT_EQ(f.Init(), 0u);
  flash.Flash().InjectProgramErrors(1);
  EXPECT_EQ(f.ProgramPage(0x08000000, Pattern(16, 22)), 1u);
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
