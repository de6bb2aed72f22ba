/*
 * Runs the built-in STM32F1 and STM32L4 flash algorithms in AlgoEmulator against the F1FlashModel
 * and L4FlashModel controller models, and checks return codes, controller registers and flash
 * contents bit for bit. AlgoFixture loads one algorithm, calls its entry points with the arguments
 * the runner uses, and keeps an expected flash image beside the model's real cells. The image
 * starts as a copy of the cells; Preload writes both, while Expect and ExpectErased change only
 * the image. CheckFlash then compares them. The tests call Init before any other entry point, as
 * the runner does, and one test also runs each image's checksum routine.
 */
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/Targets/BuiltIn/STM32F103RC.h"
#include "core/Targets/BuiltIn/STM32L471.h"
#include "tests/Targets/AlgoEmulator.h"
#include "tests/Targets/FlashControllerModels.h"

namespace ostrella {
namespace {

using testing::AlgoEmulator;
using testing::F1FlashModel;
using testing::L4FlashModel;

// A page as the runner passes it: padded with 0x00 to a multiple of the minimum length.
std::vector<uint8_t> Padded(std::vector<uint8_t> data, uint32_t min_length) {
  while (data.size() % min_length != 0) data.push_back(0x00);
  return data;
}

// Each byte is seed + 7 * i modulo 256; for seed 4 that gives 4, 11, 18, … Since 7 is odd, every
// run of 256 bytes holds each value once, so a shifted, partial or misplaced write shows up as a
// difference.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// Drives one built-in algorithm the way the runner does, against a controller model, and keeps
// the flash contents the test expects after each call.
template <typename Model>
class AlgoFixture {
 public:
  // The member initialisers depend on declaration order: model_ is built before emulator_ gets
  // model_->Peripherals(), and expected_ copies the model's freshly erased cells. The emulator
  // maps 0x20000 bytes of RAM at 0x20000000.
  AlgoFixture(const FlashAlgo& algo, AlgoEmulator::Cpu cpu, std::unique_ptr<Model> model)
      : algo_(algo),
        model_(std::move(model)),
        emulator_(cpu, 0x20000000, 0x20000, model_->Peripherals()),
        expected_(model_->cells.bytes) {
    emulator_.Load(algo_);
  }

  Model& model() { return *model_; }
  std::vector<uint8_t>& expected() { return expected_; }
  AlgoEmulator& emulator() { return emulator_; }

  // Arguments are the flash base 0x08000000, 0 and the function code, which defaults to 2. The
  // Call result is the routine's return value, and the tests treat 0 as success.
  std::optional<uint32_t> Init(uint32_t function = 2) {
    return emulator_.Call(algo_, algo_.PcInit, {0x08000000, 0, function}, true);
  }
  std::optional<uint32_t> UnInit(uint32_t function = 2) {
    return emulator_.Call(algo_, algo_.PcUnInit, {function}, false);
  }
  std::optional<uint32_t> EraseChip() { return emulator_.Call(algo_, algo_.PcEraseAll, {}, false); }
  std::optional<uint32_t> EraseSector(uint32_t address) {
    return emulator_.Call(algo_, algo_.PcEraseSector, {address}, false);
  }
  // The data is padded to MinProgramLength and copied into the BeginData buffer, and the padded
  // length is what gets passed. Three bytes become 4 for the F1 image and 8 for the L4 image.
  std::optional<uint32_t> ProgramPage(uint32_t address, const std::vector<uint8_t>& data) {
    const std::vector<uint8_t> page = Padded(data, algo_.MinProgramLength);
    emulator_.WriteRam(algo_.BeginData, page);
    return emulator_.Call(algo_, algo_.PcProgramPage,
                          {address, static_cast<uint32_t>(page.size()), algo_.BeginData}, false);
  }

  // Fills flash directly (as if programmed earlier) and in the expected image.
  void Preload(uint32_t address, const std::vector<uint8_t>& data) {
    // Both writes are offset from 0x08000000 without bounds checks, so address and address + size
    // must lie inside the model's flash. Content written here is never counted as a difference.
    std::memcpy(model_->cells.bytes.data() + (address - 0x08000000), data.data(), data.size());
    std::memcpy(expected_.data() + (address - 0x08000000), data.data(), data.size());
  }
  // Only the expected image changes, so the next CheckFlash fails unless the algorithm wrote the
  // same bytes to the cells.
  void Expect(uint32_t address, const std::vector<uint8_t>& data) {
    std::memcpy(expected_.data() + (address - 0x08000000), data.data(), data.size());
  }
  void ExpectErased(uint32_t address, uint32_t length) {
    std::memset(expected_.data() + (address - 0x08000000), 0xFF, length);
  }

  // Bit for bit; on a difference, names the first differing address.
  void CheckFlash() {
    const auto& actual = model_->cells.bytes;
    ASSERT_EQ(actual.size(), expected_.size());
    // With three iterators, std::mismatch walks expected_ in step with actual, which is why the
    // sizes are asserted equal first. gtest evaluates the streamed message only when the check
    // fails, so *diff.first is read only when it points inside the image. The printed address is
    // 0x08000000 plus the index of the first differing byte.
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected_.begin());
    EXPECT_TRUE(diff.first == actual.end())
        << "flash differs at 0x" << std::hex << 0x08000000 + (diff.first - actual.begin()) << ": 0x"
        << int{*diff.first} << " instead of 0x" << int{*diff.second};
  }

  // These read the registers as the emulator left them after the most recent Call.
  uint32_t Sp() const { return emulator_.Register(UC_ARM_REG_SP); }
  uint32_t R9() const { return emulator_.Register(UC_ARM_REG_R9); }

 private:
  // This is held by reference, so the FlashAlgo passed in must outlive the fixture.
  const FlashAlgo& algo_;
  // model_ must stay declared before emulator_ and expected_, because their initialisers read
  // through it.
  std::unique_ptr<Model> model_;
  AlgoEmulator emulator_;
  std::vector<uint8_t> expected_;
};

// ---- STM32F103RC ---------------------------------------------------------------------------

class F1AlgoTest : public ::testing::Test {
 protected:
  // 0x80000 bytes in 2048-byte pages makes 256 pages, so page 1 spans 0x08000800 to 0x08000FFF.
  F1AlgoTest()
      : f(*STM32F103RC::Instance()->FlashAlgo(), AlgoEmulator::Cpu::CortexM3,
          std::make_unique<F1FlashModel>(0x80000, 2048)) {}
  AlgoFixture<F1FlashModel> f;
};

TEST_F(F1AlgoTest, InitClearsStaleStatusFlagsAndLeavesTheControllerLocked) {
  // Under the model's bit definitions, 0x34 is PGERR | WRPRTERR | EOP. Init has to clear all three
  // through the write-1-to-clear SR, without unlocking the controller.
  f.model().sr = 0x34;
  EXPECT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.model().sr, 0u);
  EXPECT_TRUE(f.model().locked);
  EXPECT_EQ(f.Sp(), 0x20002800u);
}

TEST_F(F1AlgoTest, EraseChipUnlocksAndErasesEverything) {
  // These fill the first and the last 4 KiB of the 512 KiB array, so a partial mass erase would
  // leave one of them behind.
  f.Preload(0x08000000, Pattern(4096, 1));
  f.Preload(0x0807F000, Pattern(4096, 2));
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.EraseChip(), 0u);
  f.ExpectErased(0x08000000, 0x80000);
  f.CheckFlash();
  // The controller ends unlocked, because the erase itself wrote the keys.
  EXPECT_FALSE(f.model().locked);
  EXPECT_EQ(f.model().cr, 0u);  // MER cleared
}

TEST_F(F1AlgoTest, EraseSectorErasesOnlyItsPage) {
  f.Preload(0x08000000, Pattern(0x80000, 3));
  ASSERT_EQ(f.Init(), 0u);
  // These are the first page, the last page (0x0807F800) and page 2. Each round adds only that
  // page to the expected image, so the check also catches pages erased by mistake.
  for (uint32_t page : {0x08000000u, 0x0807F800u, 0x08001000u}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(f.EraseSector(page), 0u);
    f.ExpectErased(page, 2048);
    f.CheckFlash();
  }
  EXPECT_EQ(f.model().cr, 0u);
}

TEST_F(F1AlgoTest, ProgramPageWritesFullAndPartialPages) {
  ASSERT_EQ(f.Init(), 0u);
  const auto full = Pattern(1024, 4);
  // 1024 bytes at 0x08000400 fill the upper half of page 0.
  EXPECT_EQ(f.ProgramPage(0x08000400, full), 0u);
  f.Expect(0x08000400, full);
  f.CheckFlash();

  // Three bytes go out padded to four; the pad byte is programmed as 0x00.
  EXPECT_EQ(f.ProgramPage(0x0807FFFC, {0x11, 0x22, 0x33}), 0u);
  f.Expect(0x0807FFFC, {0x11, 0x22, 0x33, 0x00});
  f.CheckFlash();
  EXPECT_EQ(f.model().cr, 0u);  // PG cleared
}

TEST_F(F1AlgoTest, ProgramPageOverProgrammedCellsFails) {
  f.Preload(0x08000800, {0x00, 0x12, 0xFF, 0xFF});
  ASSERT_EQ(f.Init(), 0u);
  // The first half-word already reads 0x1200, not 0xFFFF, and the new value 0x6655 is not zero, so
  // the model sets PGERR and the algorithm returns 1.
  EXPECT_EQ(f.ProgramPage(0x08000800, {0x55, 0x66, 0x77, 0x88}), 1u);
  f.CheckFlash();  // the controller refused the first half-word; nothing after it is written
  EXPECT_EQ(f.model().cr, 0u);
}

TEST_F(F1AlgoTest, WriteProtectedPageFailsEveryOperation) {
  f.Preload(0x08000800, Pattern(2048, 5));
  // Page 1 is 0x08000800 to 0x08000FFF under 2048-byte pages.
  f.model().cells.protected_pages.insert(1);
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.ProgramPage(0x08000800, Pattern(1024, 6)), 1u);
  EXPECT_EQ(f.EraseSector(0x08000800), 1u);
  // The model refuses a mass erase whenever any page is protected, so the chip erase fails as
  // well.
  EXPECT_EQ(f.EraseChip(), 1u);
  f.CheckFlash();
  EXPECT_EQ(f.EraseSector(0x08001000), 0u);  // the next page is not protected
  f.ExpectErased(0x08001000, 2048);
  f.CheckFlash();
}

// The header's checksum routine (offset 4) sums a block with a one-bit left rotation before
// each byte; both images carry the same routine.
TEST(AlgoChecksumTest, ChecksumRoutineSumsTheBlock) {
  const auto data = Pattern(300, 19);
  uint32_t sum = 0;
  // This reference is computed on the host. Sums wrap modulo 2^32. With seed 19 the first two
  // bytes are 19 and 26, giving sum 19 and then 19 * 2 + 26 = 64.
  for (uint8_t byte : data) sum = ((sum << 1) | (sum >> 31)) + byte;
  for (bool f1 : {true, false}) {
    SCOPED_TRACE(f1 ? "STM32F1" : "STM32L4");
    const FlashAlgo& algo =
        f1 ? *STM32F103RC::Instance()->FlashAlgo() : *STM32L471::Instance()->FlashAlgo();
    AlgoEmulator emulator(f1 ? AlgoEmulator::Cpu::CortexM3 : AlgoEmulator::Cpu::CortexM4,
                          0x20000000, 0x20000, {});
    emulator.Load(algo);
    emulator.WriteRam(algo.BeginData, data);
    const uint32_t checksum = algo.LoadAddress + 4;
    EXPECT_EQ(emulator.Call(algo, checksum, {algo.BeginData, 300}, true), sum);
    // A zero length must give 0.
    EXPECT_EQ(emulator.Call(algo, checksum, {algo.BeginData, 0}, false), 0u);
  }
}

// ---- STM32L471 -----------------------------------------------------------------------------

class L4AlgoTest : public ::testing::Test {
 protected:
  // The model holds 1 MiB in 2048-byte pages, split by the model into two 512 KiB banks.
  // hardware_watchdog decides whether the watchdog is already running when the test starts.
  explicit L4AlgoTest(bool hardware_watchdog = false)
      : f(*STM32L471::Instance()->FlashAlgo(), AlgoEmulator::Cpu::CortexM4,
          std::make_unique<L4FlashModel>(hardware_watchdog)) {}
  AlgoFixture<L4FlashModel> f;
};

class L4HardwareWatchdogTest : public L4AlgoTest {
 protected:
  L4HardwareWatchdogTest() : L4AlgoTest(true) {}
};

TEST_F(L4AlgoTest, InitUnlocksClearsFlagsAndKeepsR9AndSp) {
  // 0x80F8 lies entirely inside the model's ERRORS mask, which includes PROGERR through PGSERR.
  // Those are the bits Init must clear.
  f.model().sr = 0x80F8;
  EXPECT_EQ(f.Init(), 0u);
  EXPECT_FALSE(f.model().locked);
  EXPECT_FALSE(f.model().bus_locked);
  // ACR starts at 0x600 in the model, so a value of 0 shows that Init wrote it.
  EXPECT_EQ(f.model().acr, 0u);
  EXPECT_EQ(f.model().sr, 0u);
  EXPECT_EQ(f.model().iwdg_pr, 0u);  // software watchdog: left alone
  EXPECT_EQ(f.R9(), 0x200001B8u);
  EXPECT_EQ(f.Sp(), 0x20000400u);
  // A second Init on an unlocked controller must not write the keys again.
  EXPECT_EQ(f.Init(1), 0u);
  // In the model, a key written while unlocked sets bus_locked, so this line proves that the
  // second Init read LOCK before writing keys.
  EXPECT_FALSE(f.model().bus_locked);
}

TEST_F(L4HardwareWatchdogTest, InitStretchesAndEraseChipRefreshesTheWatchdog) {
  ASSERT_EQ(f.Init(), 0u);
  // Under the model's Tick, PR 6 with RLR 0xFFF gives 31250 ns * 256 = 8 ms per count, about 32.8
  // s to expiry. At PR 0 the same reload lasts about 0.51 s.
  EXPECT_EQ(f.model().iwdg_pr, 6u);
  EXPECT_EQ(f.model().iwdg_rlr, 0xFFFu);
  f.Preload(0x08000000, Pattern(4096, 7));
  f.Preload(0x080FF000, Pattern(4096, 8));
  const int before = f.model().iwdg_refreshes;
  EXPECT_EQ(f.EraseChip(), 0u);
  // Refreshes come from writes of 0xAAAA to the watchdog key register while the erase is running.
  EXPECT_GT(f.model().iwdg_refreshes, before);
  EXPECT_FALSE(f.model().iwdg_expired);
  f.ExpectErased(0x08000000, 0x100000);
  f.CheckFlash();
}

TEST_F(L4AlgoTest, EraseChipErasesBothBanks) {
  f.Preload(0x08000000, Pattern(4096, 9));
  // This span runs from 0x0807F000 to 0x08081000, across the 0x08080000 boundary between the
  // banks.
  f.Preload(0x0807F000, Pattern(0x2000, 10));
  f.Preload(0x080FF000, Pattern(4096, 11));
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.EraseChip(), 0u);
  f.ExpectErased(0x08000000, 0x100000);
  f.CheckFlash();
  EXPECT_EQ(f.model().cr, 0u);
}

TEST_F(L4AlgoTest, EraseSectorErasesOnlyItsPageInItsBank) {
  f.Preload(0x08000000, Pattern(0x100000, 12));
  ASSERT_EQ(f.Init(), 0u);
  // The model picks a page as bank * 256 plus the page number. These addresses are page 0, page
  // 511, page 256, page 255 and page 257, so a wrong bank or page number erases preloaded data
  // that CheckFlash then reports.
  for (uint32_t page : {0x08000000u, 0x080FF800u, 0x08080000u, 0x0807F800u, 0x08080800u}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(f.EraseSector(page), 0u);
    f.ExpectErased(page, 2048);
    f.CheckFlash();
  }
}

TEST_F(L4AlgoTest, EraseSectorOutsideTheFlashFails) {
  f.Preload(0x08000000, Pattern(0x100000, 13));
  ASSERT_EQ(f.Init(), 0u);
  // These are the first byte past the 1 MiB array, the page below flash, and a RAM address.
  for (uint32_t address : {0x08100000u, 0x07FFF800u, 0x20000000u}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(f.EraseSector(address), 1u);
  }
  f.CheckFlash();
}

TEST_F(L4AlgoTest, ProgramPageWritesFullAndPartialPages) {
  ASSERT_EQ(f.Init(), 0u);
  const auto full = Pattern(1024, 14);
  // 0x08080000 is the first page of the second bank.
  EXPECT_EQ(f.ProgramPage(0x08080000, full), 0u);
  f.Expect(0x08080000, full);
  f.CheckFlash();

  // Three bytes go out padded to eight.
  EXPECT_EQ(f.ProgramPage(0x080FFFF8, {0xA1, 0xB2, 0xC3}), 0u);
  f.Expect(0x080FFFF8, {0xA1, 0xB2, 0xC3, 0, 0, 0, 0, 0});
  f.CheckFlash();
  EXPECT_EQ(f.model().cr, 0u);  // PG cleared
}

TEST_F(L4AlgoTest, ProgramPageOverProgrammedCellsReportsTheErrorAndFails) {
  f.Preload(0x08000010, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
  ASSERT_EQ(f.Init(), 0u);
  // The 64 bytes cover eight double-words. The first two land in erased cells. The third, at
  // 0x08000010, finds preloaded data and non-zero new data, so the model sets PROGERR and the
  // algorithm stops with 1.
  EXPECT_EQ(f.ProgramPage(0x08000000, Pattern(64, 15)), 1u);
  f.Expect(0x08000000, Pattern(16, 15));  // the double-words before the programmed one
  f.CheckFlash();
  EXPECT_NE(f.model().sr & (1u << 3), 0u);  // PROGERR stays readable
  EXPECT_EQ(f.model().cr, 0u);

  // The next operation starts clean despite the flag.
  EXPECT_EQ(f.ProgramPage(0x08000100, Pattern(8, 16)), 0u);
  f.Expect(0x08000100, Pattern(8, 16));
  f.CheckFlash();
}

TEST_F(L4AlgoTest, WriteProtectedPageFails) {
  f.Preload(0x08080000, Pattern(2048, 17));
  // With 2048-byte pages, page 256 starts at 0x08080000, the first page of bank 2.
  f.model().cells.protected_pages.insert(256);
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.ProgramPage(0x08080000, Pattern(1024, 18)), 1u);
  EXPECT_NE(f.model().sr & (1u << 4), 0u);  // WRPERR
  EXPECT_EQ(f.EraseSector(0x08080000), 1u);
  // The model refuses an erase whose page list contains a protected page, and a bank-2 mass erase
  // includes page 256.
  EXPECT_EQ(f.EraseChip(), 1u);
  f.CheckFlash();
}

TEST_F(L4AlgoTest, UnInitLocksTheController) {
  ASSERT_EQ(f.Init(), 0u);
  EXPECT_EQ(f.UnInit(), 0u);
  EXPECT_TRUE(f.model().locked);
  // UnInit sets LOCK through CR, not through a bad key, so the keys still work for the next Init.
  EXPECT_FALSE(f.model().bus_locked);
  ASSERT_EQ(f.Init(1), 0u);  // and the next Init unlocks it again
  EXPECT_FALSE(f.model().locked);
}

}  // namespace
}  // namespace ostrella
