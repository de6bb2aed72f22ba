#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Flash/STM32H7Flash.h"
#include "core/Flash/STM32H7LoaderImage.h"
#include "core/Flash/STM32IndependentWatchdog.h"
#include "core/Targets/TargetFactory.h"
#include "tests/Flash/RunnerFixture.h"
#include "tests/Flash/STM32H743PackTarget.h"
#include "tests/Flash/SimRig.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using test::RandomBytes;
using ::testing::ElementsAre;
using H7 = sim::Stm32H7FlashController;
using Iwdg = STM32IndependentWatchdog;

constexpr uint32_t kFlash = 0x08000000;
// CPUID of a Cortex-M7 r1p0, and DBGMCU_IDCODE of an STM32H743, revision Y.
constexpr uint32_t kCortexM7 = 0x411FC270;
constexpr uint32_t kStm32H743IdCode = 0x10036450;

enum class WatchdogMode { Software, Hardware };

// The STM32H743 with the device's own algorithm from its pack, its option bytes selecting the
// software or the hardware watchdog (IWDG1), which then runs from every reset with a period of
// 512 ms (prescaler /4 on the 32 kHz LSI), also while the core is halted.
class STM32H7WatchdogSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { target_ = test::STM32H743PackTarget(); }
  static void TearDownTestSuite() { target_.reset(); }

  void SetUp() override {
    if (!target_) GTEST_SKIP() << "../shared/testdata not found beside the project";
  }

  // A new chip and runner, initialised for programming as a download does it.
  void StartDownload(WatchdogMode mode, sim::Stm32H7FlashOptions options = {}) {
    if (mode == WatchdogMode::Hardware) options.option_status &= ~H7::kOptsrIwdg1Sw;
    rig_ = std::make_unique<test::SimRig<sim::Stm32H7FlashSystem>>(
        sim::Preset::Stm32H743, sim::MakeStm32H7FlashSystem(options));
    runner_ = TargetFactory::Create(rig_->Core(), target_);
    runner_->Init(FlashOperations::PROGRAM);
    runner_->AppendLog = [this](const std::string& line) { lines_.push_back(line); };
  }

  // The text of the failure that ends Program, or "" when it succeeds.
  std::string Program(const std::vector<uint8_t>& data) {
    try {
      runner_->Program(data, kFlash, FlashEraseModes::SECTOR);
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "";
  }

  sim::IndependentWatchdog& Watchdog() { return rig_->Chip().Flash().Watchdog(); }

  // Programs and verifies `data` at the flash's start, the watchdog never running out.
  void ProgramWithoutAWatchdogReset(const std::vector<uint8_t>& data) {
    EXPECT_EQ(Program(data), "");
    EXPECT_EQ(rig_->Flash(kFlash, data.size()), data);
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back(), "数据校验成功");
    EXPECT_EQ(Watchdog().Expiries(), 0u);
  }

  static inline std::shared_ptr<const TargetBase> target_;
  ScopedLogCapture capture_{LogLevel::Information};
  std::unique_ptr<test::SimRig<sim::Stm32H7FlashSystem>> rig_;
  std::unique_ptr<FlashMemory> runner_;
  std::vector<std::string> lines_;
};

// Four sector erases of 2 s each by the device's algorithm, which never refreshes the watchdog,
// then about 5 s of streaming: far beyond the 512 ms the watchdog starts with at the reset.
TEST_F(STM32H7WatchdogSimTest, A512KiBDownloadCompletesAndVerifiesWithTheHardwareWatchdogOn) {
  StartDownload(WatchdogMode::Hardware);
  ASSERT_TRUE(Watchdog().Running());
  const auto data = RandomBytes(512 * 1024, 29);
  ProgramWithoutAWatchdogReset(data);
  EXPECT_TRUE(Watchdog().Running());
}

// The reset that loads the algorithm starts a hardware watchdog with its shortest period; the
// runner gives it the longest one (/256, reload 0xFFF) and leaves a software one alone.
TEST_F(STM32H7WatchdogSimTest, InitStretchesOnlyAHardwareWatchdog) {
  const struct {
    WatchdogMode mode;
    uint32_t prescaler;
    bool running;
  } cases[] = {{WatchdogMode::Hardware, 6, true}, {WatchdogMode::Software, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode == WatchdogMode::Hardware ? "hardware" : "software");
    StartDownload(c.mode);
    EXPECT_EQ(rig_->Chip().ReadWord(Iwdg::kIwdg1H7 + Iwdg::PR), c.prescaler);
    EXPECT_EQ(rig_->Chip().ReadWord(Iwdg::kIwdg1H7 + Iwdg::RLR), 0xFFFu);
    EXPECT_EQ(Watchdog().Running(), c.running);
    EXPECT_EQ(Watchdog().Expiries(), 0u);
  }
}

// 1.5 MiB with flash words programming at three times the typical time: about 43 s of
// streaming after the last erase call, so the stretched period (about 33 s from the host's last
// refresh) runs out while the loader streams unless the loader refreshes the watchdog. The
// same loader with its refresh turned into no-operations shows it.
TEST_F(STM32H7WatchdogSimTest, TheLoaderKeepsTheWatchdogFedThroughALongStream) {
  const auto data = RandomBytes(1536 * 1024, 30);
  sim::Stm32H7FlashOptions slow_program;
  for (auto& time : slow_program.timing.flash_word_program) time *= 3;

  StartDownload(WatchdogMode::Hardware, slow_program);
  EXPECT_EQ(Program(data), "");
  EXPECT_EQ(rig_->Flash(kFlash, data.size()), data);
  EXPECT_EQ(Watchdog().Expiries(), 0u);

  // str.w r11, [r12]: the loader's one store to IWDG1_KR.
  constexpr std::array<uint8_t, 4> kRefresh{0xCC, 0xF8, 0x00, 0xB0};
  constexpr std::array<uint8_t, 4> kTwoNops{0x00, 0xBF, 0x00, 0xBF};
  std::vector<uint8_t> without_refresh(kSTM32H7LoaderImage.begin(), kSTM32H7LoaderImage.end());
  const auto refresh =
      std::search(without_refresh.begin(), without_refresh.end(), kRefresh.begin(), kRefresh.end());
  ASSERT_NE(refresh, without_refresh.end()) << "the loader no longer refreshes through r11, r12";
  std::copy(kTwoNops.begin(), kTwoNops.end(), refresh);

  StartDownload(WatchdogMode::Hardware, slow_program);
  rig_->Chip().WriteMemory(STM32H7Flash::kLoaderAddress, without_refresh);
  EXPECT_EQ(Program(data).rfind("数据校验失败", 0), 0u);
  EXPECT_GE(Watchdog().Expiries(), 1u);
  EXPECT_TRUE(capture_.Console().Contains("timeout wating for algorithm"))
      << "the reset stopped the loader mid-stream";
}

// The whole 2 MiB, its sixteen sectors erasing at twice the typical time (4 s each): the
// algorithm's erase calls alone outlast the stretched period (about 33 s) nearly twice, so the
// host refreshes the watchdog before each of them.
TEST_F(STM32H7WatchdogSimTest, AnEraseLongerThanTheStretchedPeriodStillCompletesTheDownload) {
  sim::Stm32H7FlashOptions slow_erase;
  for (auto& time : slow_erase.timing.sector_erase) time *= 2;
  StartDownload(WatchdogMode::Hardware, slow_erase);
  const auto data = RandomBytes(2048 * 1024, 31);
  ProgramWithoutAWatchdogReset(data);
}

// The runner's own traffic against the scripted core, with each erase call marked where it
// starts: a hardware watchdog is refreshed right before every one, a software one never
// hears from the host.
class STM32H7EraseRefreshTest : public test::RunnerFixture {
 protected:
  std::vector<std::string> EraseTraffic(WatchdogMode mode) {
    const uint32_t option_status = sim::Stm32H7FlashOptions{}.option_status;
    Port().cpuid = kCortexM7;
    Port().SetWord(Iwdg::kIdCodeH7, kStm32H743IdCode);
    Port().on_read = [mode, option_status](uint32_t address) -> std::optional<uint32_t> {
      if (address != Iwdg::FLASH_OPTSR_CUR_H7) return std::nullopt;
      return mode == WatchdogMode::Hardware ? option_status & ~H7::kOptsrIwdg1Sw : option_status;
    };
    for (const auto& [entry, name] :
         {std::pair{kEraseSector, "EraseSector"}, std::pair{kEraseAll, "EraseAll"}}) {
      Port().routines[entry] = [erase = Port().routines[entry], name](
                                   test::ScriptedAccessPort& port, const Call& call) {
        port.traffic.push_back(std::string("call ") + name);
        return erase(port, call);
      };
    }
    STM32H7Flash runner(Core(), Target(true, "STM32H743VITx"));
    runner.Init(FlashOperations::PROGRAM);
    Port().traffic.clear();
    // Three sectors, then the whole chip: the runner's two kinds of erase call.
    runner.EraseSectors(*Target()->MemoryMap().FirstFlashRegion(), kFlash, 2 * kSector + 1);
    runner.EraseChip();
    return Port().traffic;
  }
};

TEST_F(STM32H7EraseRefreshTest, OnlyAHardwareWatchdogIsRefreshedBeforeEachEraseCall) {
  const std::string refresh = "W32 58004800 0000AAAA";
  EXPECT_THAT(EraseTraffic(WatchdogMode::Hardware),
              ElementsAre(refresh, "call EraseSector", refresh, "call EraseSector", refresh,
                          "call EraseSector", refresh, "call EraseAll"));
}

TEST_F(STM32H7EraseRefreshTest, ASoftwareWatchdogGetsNothingFromTheHost) {
  EXPECT_THAT(
      EraseTraffic(WatchdogMode::Software),
      ElementsAre("call EraseSector", "call EraseSector", "call EraseSector", "call EraseAll"));
}

}  // namespace
}  // namespace ostrella
