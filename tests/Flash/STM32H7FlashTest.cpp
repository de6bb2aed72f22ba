/*
 * Drives STM32H7Flash against the scripted core and checks the exact bus traffic it produces. The
 * fixture's read and write hooks model the two flash control registers and their key registers
 * just far enough for an unlock to succeed or fail. The loader and the algorithm routines are
 * lambdas in the port's routine table. The cases cover loading at Init, unlocking each bank, the
 * loader's register set, padding to 32-byte flash words, refusing a word past the region end, a
 * bad ring read pointer and the factory's choice of runner.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Flash/STM32H7Flash.h"
#include "core/Flash/STM32H7LoaderImage.h"
#include "core/Flash/STM32IndependentWatchdog.h"
#include "core/Targets/BuiltInTargets.h"
#include "core/Targets/TargetFactory.h"
#include "core/Utils/Exceptions.h"
#include "tests/Flash/RunnerFixture.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using test::RandomBytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

constexpr uint32_t kFlash = 0x08000000;
constexpr uint32_t kCr1 = STM32H7Flash::FLASH_CR1;

// The runner's host side against the scripted core, with FLASH_CR1/2 and FLASH_KEYR1/2
// modelled as far as the unlock needs them.
class STM32H7ScriptedTest : public test::RunnerFixture {
 protected:
  STM32H7ScriptedTest() {
    // A Cortex-M7 r1p0 whose DBGMCU_IDCODE is an STM32H743's, revision Y.
    Port().cpuid = 0x411FC270;
    Port().SetWord(STM32IndependentWatchdog::kIdCodeH7, 0x10036450);
    // The two control registers read back the modelled values, so the runner's rereads see both
    // key unlocks and direct writes.
    Port().on_read = [this](uint32_t address) -> std::optional<uint32_t> {
      if (address == kCr1) return cr1_;
      if (address == STM32H7Flash::FLASH_CR2) return cr2_;
      return std::nullopt;
    };
    Port().on_write = [this](uint32_t address, uint32_t value) {
      for (const auto& [keyr, cr, keys] : {std::tuple{STM32H7Flash::FLASH_KEYR1, &cr1_, &keys_},
                                           std::tuple{STM32H7Flash::FLASH_KEYR2, &cr2_, &keys2_}}) {
        // Each key write is logged. The bank's LOCK bit (bit 0) clears only when keys_accepted_ is
        // set and this write of the second key directly follows the first key at the same
        // register. A lone second key, or the keys in the wrong order, leave it set.
        if (address == keyr) {
          keys->push_back(value);
          if (keys_accepted_ && keys->size() >= 2 && (*keys)[keys->size() - 2] == 0x45670123 &&
              value == 0xCDEF89AB) {
            *cr &= ~1u;
          }
          return true;
        }
      }
      // A direct write to a control register replaces the modelled value whole.
      if (address == kCr1 || address == STM32H7Flash::FLASH_CR2) {
        (address == kCr1 ? cr1_ : cr2_) = value;
        return true;
      }
      return false;
    };
  }

  std::unique_ptr<STM32H7Flash> H7Runner() {
    // Named STM32H743VITx, the one name the factory maps to this runner.
    auto runner = std::make_unique<STM32H7Flash>(Core(), Target(true, "STM32H743VITx"));
    runner->ProgressCallback = [this](ProgressEvents state, int32_t done, int32_t total) {
      reports_.emplace_back(state, done, total);
    };
    runner->AppendLog = [this](const std::string& line) { lines_.push_back(line); };
    return runner;
  }

  // Both banks start locked, with bit 0 set.
  uint32_t cr1_ = 1;
  uint32_t cr2_ = 1;
  // Set to false so the keys have no effect, which drives the unlock failure.
  bool keys_accepted_ = true;
  std::vector<uint32_t> keys_;
  std::vector<uint32_t> keys2_;
};

TEST_F(STM32H7ScriptedTest, InitLoadsAlgorithmAndLoaderTogetherAndNeverUnInits) {
  auto runner = H7Runner();
  EXPECT_EQ(runner->LoaderAddress(), 0x24000000u);
  EXPECT_THAT(runner->LoaderCode(), ElementsAreArray(kSTM32H7LoaderImage));

  runner->Init(FlashOperations::PROGRAM);
  EXPECT_EQ(Port().resets, 1);
  EXPECT_THAT(Port().traffic,
              ElementsAre("R32 5C001000", "R32 5200201C", "WB32 20000000 x64", "WB8 24000000 x108"))
      << "an STM32H7 by its DBGMCU_IDCODE, whose FLASH_OPTSR_CUR selects the software watchdog "
         "(IWDG1_SW set): left alone";
  EXPECT_THAT(Port().Bytes(0x24000000, 108), ElementsAreArray(kSTM32H7LoaderImage));
  ASSERT_THAT(CalledRoutines(), ElementsAre("Init"));
  // R2 of Init carries the operation: 2 for PROGRAM here, 1 for ERASE below.
  EXPECT_EQ(Port().calls[0].R(2), 2u);
  EXPECT_EQ(Port().calls[0].R(13), kStack);

  // Another operation starts without ending the active one; the same one does nothing.
  runner->Init(FlashOperations::ERASE);
  // Repeating the active operation calls no routine, so only two Init calls appear.
  runner->Init(FlashOperations::ERASE);
  EXPECT_THAT(CalledRoutines(), ElementsAre("Init", "Init"));
  EXPECT_EQ(Port().calls[1].R(2), 1u);

  Port().traffic.clear();
  runner->UnInit();
  runner->Cleanup();
  EXPECT_TRUE(Port().traffic.empty()) << "nothing is sent";
  EXPECT_THAT(CalledRoutines(), ElementsAre("Init", "Init"));
  EXPECT_EQ(runner->ActiveOperation(), FlashOperations::ERASE);
  EXPECT_TRUE(runner->AlgoLoaded());
}

TEST_F(STM32H7ScriptedTest, UnlockWritesTheKeysOnlyWhenLocked) {
  auto runner = H7Runner();
  cr2_ = 0;
  // Each bank's control register is read first. Keys go to that bank's key register only when its
  // LOCK bit is set, and a reread then confirms the unlock.
  runner->UnlockFlash();
  EXPECT_THAT(Port().traffic, ElementsAre("R32 5200200C", "W32 52002004 45670123",
                                          "W32 52002004 CDEF89AB", "R32 5200200C", "R32 5200210C"));
  EXPECT_EQ(cr1_ & 1, 0u);

  Port().traffic.clear();
  cr2_ = 1;
  runner->UnlockFlash();
  EXPECT_THAT(Port().traffic, ElementsAre("R32 5200200C", "R32 5200210C", "W32 52002104 45670123",
                                          "W32 52002104 CDEF89AB", "R32 5200210C"))
      << "bank 1's LOCK already clear: no key there; bank 2 has its own";
  EXPECT_EQ(cr2_ & 1, 0u);

  cr1_ = 1;
  keys_accepted_ = false;
  try {
    // Bank 1 is locked again and the keys are ignored, so the reread still shows LOCK and the
    // runner throws.
    runner->UnlockFlash();
    FAIL() << "no failure";
  } catch (const Exception& failure) {
    EXPECT_EQ(failure.Message(), "Unlock flash failed");
  }
}

TEST_F(STM32H7ScriptedTest, TheLoaderGetsItsOwnRegistersAndKeepsTheRoutinesStack) {
  auto runner = H7Runner();
  runner->Init(FlashOperations::PROGRAM);
  Port().calls.clear();
  Port().routines[0x24000000] = [](auto&, auto&) { return Outcome::Returns(0); };
  // R1 is given the ring's end, its start plus its length: 0x2400006C + 0x4008 = 0x24004074.
  runner->CallLoader(0x24000000, 0x2400006C, 0x4008, kFlash, 4, 32, 0x52002000);
  ASSERT_EQ(Port().calls.size(), 1u);
  const Call& call = Port().calls[0];
  // Neither sp nor lr is in the written set, so the stack that Init left stays in place. xPSR gets
  // only the Thumb bit, 0x01000000.
  EXPECT_EQ(call.written,
            (std::set<std::string>{"pc", "r0", "r1", "r2", "r3", "r4", "r5", "xpsr"}));
  EXPECT_EQ(call.R(0), 0x2400006Cu);
  EXPECT_EQ(call.R(1), 0x24004074u);
  EXPECT_EQ(call.R(2), kFlash);
  EXPECT_EQ(call.R(3), 4u);
  EXPECT_EQ(call.R(4), 32u);
  EXPECT_EQ(call.R(5), 0x52002000u);
  EXPECT_EQ(call.R(16), 0x01000000u);
}

TEST_F(STM32H7ScriptedTest, PadsToWholeFlashWordsWithZeros) {
  struct Case {
    size_t in;
    size_t out;
  };
  // Sizes round up to the next multiple of 32 with zero bytes: 100 becomes 128 with 28 zeros, and
  // 0 stays empty.
  for (const Case c : {Case{0, 0}, Case{1, 32}, Case{32, 32}, Case{33, 64}, Case{100, 128}}) {
    const std::vector<uint8_t> data(c.in, 0xAB);
    const auto padded = STM32H7Flash::PadToMultipleOf32(data);
    ASSERT_EQ(padded.size(), c.out);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), padded.begin()));
    EXPECT_TRUE(std::all_of(padded.begin() + static_cast<ptrdiff_t>(c.in), padded.end(),
                            [](uint8_t b) { return b == 0; }));
  }
}

// The loader writes whole flash words only, so a region that ends inside one cannot take a
// short last word the way an algorithm's ProgramPage takes a short page: the filling would land
// past the region, and the download is refused before anything is unlocked or erased.
TEST_F(STM32H7ScriptedTest, AFlashWordPastTheRegionEndIsRefused) {
  // The region now ends at 0x0803FFEF. Sixteen bytes at 0x0803FFE0 pad to one 32-byte word ending
  // at 0x0803FFFF, 16 bytes past the region.
  flash_size_ = kFlashSize - 0x10;
  auto runner = H7Runner();
  runner->Init(FlashOperations::PROGRAM);
  Port().calls.clear();
  try {
    runner->Program(RandomBytes(0x10, 3), kFlash + flash_size_ - 0x10, FlashEraseModes::SECTOR);
    FAIL() << "no failure";
  } catch (const Exception& failure) {
    EXPECT_EQ(failure.Message(),
              "补齐为整页后的数据 0x0803FFE0-0x0803FFFF 超出Flash区域 flash "
              "(0x08000000-0x0803FFEF)，未擦除任何数据");
  }
  // No routine ran and no key was written, so nothing was unlocked or erased.
  EXPECT_TRUE(Port().calls.empty());
  EXPECT_THAT(keys_, ::testing::IsEmpty());
}

// A read pointer from the chip that is no slot of the ring would make the host write outside
// it: the stream stops, the loader is halted and the interface locked.
TEST_F(STM32H7ScriptedTest, AReadPointerOutsideTheRingStopsTheStream) {
  auto runner = H7Runner();
  runner->Init(FlashOperations::PROGRAM);
  // The loader never returns, so it stays running while the host reads its read pointer.
  Port().routines[0x24000000] = [](auto&, auto&) { return Outcome::Hangs(); };
  // Replaces the fixture's hook, so it repeats the control-register model and adds the read
  // pointer cell. The cell reports 0x24008000, which lies past the ring's end at 0x24004074.
  Port().on_read = [this](uint32_t address) -> std::optional<uint32_t> {
    if (address == kCr1) return cr1_;
    if (address == STM32H7Flash::FLASH_CR2) return cr2_;
    if (address == STM32H7Flash::kReadPointerCell) return 0x24008000;
    return std::nullopt;
  };
  try {
    runner->Program(RandomBytes(100, 3), kFlash, FlashEraseModes::SECTOR);
    FAIL() << "no failure";
  } catch (const Exception& failure) {
    EXPECT_EQ(failure.Message(),
              "flash loader read pointer 0x24008000 lies outside its ring buffer "
              "0x24000074-0x24004074");
  }
  // Both banks are locked again after the failure.
  EXPECT_EQ(cr1_, 1u);
  EXPECT_EQ(cr2_, 1u);
  EXPECT_TRUE(Port().Halted());
  // No block write reaches the ring's first slot.
  EXPECT_THAT(Port().traffic, Not(Contains(::testing::StartsWith("WB8 24000074"))));
}

TEST_F(STM32H7ScriptedTest, TheFactoryChoosesTheStreamingRunnerForTheH743VIOnly) {
  struct Case {
    const char* name;
    bool h7;
  };
  // The name matches STM32H743VITx regardless of case, but nothing else does: another package
  // letter, a shorter name or a trailing space does not get STM32H7Flash.
  const Case cases[] = {{"STM32H743VITx", true},  {"stm32h743vitx", true},  {"STM32H743VITX", true},
                        {"STM32H743ZITx", false}, {"STM32H743VIT", false},  {"STM32F103RC", false},
                        {"STM32L471RGTx", false}, {"STM32H743VITx ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runner = TargetFactory::Create(Core(), Target(true, c.name));
    ASSERT_TRUE(runner);
    EXPECT_EQ(dynamic_cast<STM32H7Flash*>(runner.get()) != nullptr, c.h7);
  }
  // A built-in target goes through the same choice and also gets no STM32H7Flash.
  const auto builtin = TargetFactory::Create(Core(), BuiltInTargets::Targets().Find("STM32F103RC"));
  EXPECT_EQ(dynamic_cast<STM32H7Flash*>(builtin.get()), nullptr);
  EXPECT_TRUE(Port().traffic.empty()) << "choosing sends nothing";
}

}  // namespace
}  // namespace ostrella
