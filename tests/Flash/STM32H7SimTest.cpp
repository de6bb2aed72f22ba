/*
 * Runs the STM32H7 flash runner, which the target factory builds from the pack's algorithm,
 * against a simulated STM32H743. Each test then checks the flash contents, the controller's erase
 * and program counters, the progress reports, the log lines and the lock bits. SetUp gives every
 * test a fresh rig whose first 128 KiB hold random bytes, and a runner initialised for programming
 * whose callbacks record each report and log line. Program wraps the runner's Program and Cleanup
 * and turns any exception into its message. Tests needing other timing or faults rebuild the rig
 * and runner, inject controller errors, or act through on_report_ while programming runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/Flash/STM32H7Flash.h"
#include "core/Targets/TargetFactory.h"
#include "tests/Flash/STM32H743PackTarget.h"
#include "tests/Flash/SimRig.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/common/VirtualClock.h"

namespace ostrella {
namespace {

using test::RandomBytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Report = std::tuple<ProgressEvents, int32_t, int32_t>;
// These aliases let expected reports be written as Report{Start, 0, 128}.
constexpr auto Start = ProgressEvents::Start;
constexpr auto Update = ProgressEvents::Update;
constexpr auto Complete = ProgressEvents::Complete;

constexpr uint32_t kFlash = 0x08000000;
// Only bit 0 of this register is examined, by Cr1Locked.
constexpr uint32_t kCr1 = STM32H7Flash::FLASH_CR1;

// The runner on the simulated STM32H743 with the device's own flash algorithm from its pack.
class STM32H7SimTest : public ::testing::Test {
 protected:
  // The target is loaded once for the whole suite; when the pack data is absent it stays null and
  // SetUp skips every test.
  static void SetUpTestSuite() { target_ = test::STM32H743PackTarget(); }
  static void TearDownTestSuite() { target_.reset(); }

  void SetUp() override {
    if (!target_) GTEST_SKIP() << "../shared/testdata not found beside the project";
    rig_ = std::make_unique<test::SimRig<sim::Stm32H7FlashSystem>>(sim::Preset::Stm32H743,
                                                                   sim::MakeStm32H7FlashSystem());
    // Preloading random data makes the erase observable: erased bytes read 0xFF instead of
    // leftovers.
    rig_->Controller().WriteFlash(kFlash, RandomBytes(0x20000, 99));
    runner_ = TargetFactory::Create(rig_->Core(), target_);
    // Fails SetUp unless the factory chose the STM32H7-specific runner for this target.
    ASSERT_NE(dynamic_cast<STM32H7Flash*>(runner_.get()), nullptr);
    runner_->Init(FlashOperations::PROGRAM);
    // Records every report and forwards its state to on_report_, so a test can change the chip
    // mid-run.
    runner_->ProgressCallback = [this](ProgressEvents state, int32_t done, int32_t total) {
      reports_.emplace_back(state, done, total);
      if (on_report_) on_report_(state);
    };
    runner_->AppendLog = [this](const std::string& line) { lines_.push_back(line); };
  }

  // The text of the failure that ends Program, or "" when it succeeds.
  std::string Program(const std::vector<uint8_t>& data, uint32_t address = kFlash) {
    try {
      // Cleanup runs only after a successful Program; a thrown failure skips it.
      runner_->Program(data, address, FlashEraseModes::SECTOR);
      runner_->Cleanup();
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "";
  }

  bool Cr1Locked() { return (rig_->Chip().ReadWord(kCr1) & 1) != 0; }
  std::vector<Report> ProgrammingReports() {
    std::vector<Report> programming;
    for (const auto& report : reports_) {
      // Reports with a total of 100 form a separate trailing sequence (Start 0/100 … Complete
      // 100/100 in the first test); dropping them leaves the programming reports.
      if (std::get<2>(report) != 100) programming.push_back(report);
    }
    return programming;
  }
  bool Logged(std::string_view fragment) { return capture_.Console().Contains(fragment); }

  // Static and shared by every test in the suite, so the pack is parsed only once.
  static inline std::shared_ptr<const TargetBase> target_;
  ScopedLogCapture capture_{LogLevel::Information};
  std::unique_ptr<test::SimRig<sim::Stm32H7FlashSystem>> rig_;
  std::unique_ptr<FlashMemory> runner_;
  std::vector<Report> reports_;
  std::vector<std::string> lines_;
  // Optional; empty unless a test sets it before Program.
  std::function<void(ProgressEvents)> on_report_;
};

TEST_F(STM32H7SimTest, APartialFlashWordIsPaddedWithZerosAndStreamedAsFourBlocks) {
  const auto data = RandomBytes(100, 7);
  EXPECT_EQ(Program(data), "");

  auto expected = data;
  // Example: 100 data bytes become 128, which is four 32-byte flash words, matching the four
  // programs counted below.
  expected.resize(128, 0x00);
  EXPECT_EQ(rig_->Flash(kFlash, 128), expected);
  // Only one sector was erased, so everything after the 128 written bytes, up to 0x20000, must
  // read 0xFF.
  EXPECT_EQ(rig_->Flash(kFlash + 128, 0x20000 - 128), std::vector<uint8_t>(0x20000 - 128, 0xFF))
      << "the sector holding the data was erased";
  EXPECT_EQ(rig_->Controller().Counters().sector_erases, 1u);
  EXPECT_EQ(rig_->Controller().Counters().programs, 4u);
  // Two sequences: programming over the padded 128 bytes, then one with a total of 100.
  EXPECT_THAT(reports_, ElementsAre(Report{Start, 0, 128}, Report{Update, 128, 128},
                                    Report{Complete, 128, 128}, Report{Start, 0, 100},
                                    Report{Update, 100, 100}, Report{Complete, 100, 100}));
  EXPECT_THAT(lines_, ElementsAre("找到Flash区域: 起始地址=0x08000000, 大小=1048576",
                                  "开始扇区擦除: 起始地址=0x08000000, 长度=128", "开始校验数据...",
                                  "数据校验成功"));
  EXPECT_TRUE(Logged("INFO  [FlashMemory] rp addr=24000070, wp addr=2400006c,fifo end=24004074"));
  EXPECT_TRUE(Cr1Locked());
  const auto registers = rig_->Core().ReadCoreRegisterRaw(
      std::vector<std::string>{"r0", "r1", "r3", "r4", "r5", "pc"});
  EXPECT_THAT(registers, ElementsAre(0x00010000u, 0x24004074u, 0u, 32u, 0x52002000u, 0x24000064u))
      << "the loader ran every block and stopped on its breakpoint with FLASH_SR1 (EOP)";
}

// Bank 2 (0x08100000 on) has its own control, status and key registers: data there, or
// running into it, is written through them, and both banks end locked.
TEST_F(STM32H7SimTest, DataInBank2AndAcrossTheBankBoundaryIsProgrammed) {
  // Cases: 40 KiB at the start of bank 2; 0x5000 bytes starting 0x2000 below the boundary, so
  // 0x3000 bytes spill into bank 2; 77 bytes at an odd, unaligned offset.
  constexpr uint32_t kBank2 = 0x08100000;
  const struct {
    uint32_t address;
    size_t length;
  } cases[] = {{kBank2, 40 * 1024}, {kBank2 - 0x2000, 0x5000}, {kBank2 + 0x7FF3, 77}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address);
    // Seeding with the address gives each case different data.
    const auto data = RandomBytes(c.length, c.address);
    EXPECT_EQ(Program(data, c.address), "");
    EXPECT_EQ(rig_->Flash(c.address, data.size()), data);
    EXPECT_TRUE(Cr1Locked());
    EXPECT_NE(rig_->Chip().ReadWord(STM32H7Flash::FLASH_CR2) & 1, 0u) << "bank 2 locked";
    // None of the masked status bits of bank 2 may remain set after programming.
    EXPECT_EQ(rig_->Chip().ReadWord(STM32H7Flash::FLASH_SR2) & 0x07EE0000, 0u);
    EXPECT_EQ(lines_.back(), "数据校验成功");
    // Program ends with Cleanup, so the next case needs a fresh Init.
    runner_->Init(FlashOperations::PROGRAM);
  }
}

// The device's algorithm declares 6000 ms for a sector erase: a sector that takes longer than
// the runner's own 5 s is still waited for.
TEST_F(STM32H7SimTest, ASectorEraseIsGivenTheTimeTheAlgorithmDeclares) {
  sim::Stm32H7FlashOptions options;
  // 5500 ms is above the runner's own 5 s but below the 6000 ms the algorithm declares.
  options.timing.sector_erase.fill(std::chrono::milliseconds(5500));
  rig_ = std::make_unique<test::SimRig<sim::Stm32H7FlashSystem>>(
      sim::Preset::Stm32H743, sim::MakeStm32H7FlashSystem(options));
  // A new rig means a new core, so the runner is recreated; its callbacks are not reattached.
  runner_ = TargetFactory::Create(rig_->Core(), target_);
  runner_->Init(FlashOperations::PROGRAM);
  const auto data = RandomBytes(100, 12);
  EXPECT_EQ(Program(data), "");
  EXPECT_EQ(rig_->Flash(kFlash, data.size()), data);
}

TEST_F(STM32H7SimTest, DataLargerThanTheRingWrapsAroundIt) {
  const auto data = RandomBytes(40 * 1024, 8);
  EXPECT_EQ(Program(data), "");
  EXPECT_EQ(rig_->Flash(kFlash, data.size()), data);

  const auto programming = ProgrammingReports();
  ASSERT_GE(programming.size(), 5u);
  EXPECT_EQ(programming.front(), (Report{Start, 0, 40960}));
  // The ring is 16384 bytes; one 32-byte block stays free, so the first update is 16384 − 32 =
  // 16352.
  EXPECT_EQ(programming[1], (Report{Update, 16352, 40960})) << "the ring less one block";
  int32_t previous = 0;
  // Every intermediate report must be an Update, strictly increasing and a multiple of the 32-byte
  // flash word.
  for (size_t i = 1; i + 1 < programming.size(); ++i) {
    EXPECT_EQ(std::get<0>(programming[i]), Update);
    EXPECT_GT(std::get<1>(programming[i]), previous);
    EXPECT_EQ(std::get<1>(programming[i]) % 32, 0);
    previous = std::get<1>(programming[i]);
  }
  EXPECT_EQ(previous, 40960);
  EXPECT_EQ(programming.back(), (Report{Complete, 40960, 40960}));
  // 42 = Start + 40 one-KiB chunks of 40960 bytes + Complete, all in the total-100 sequence.
  EXPECT_EQ(reports_.size() - programming.size(), 42u) << "Start, 40 chunks of 1 KiB, Complete";
  EXPECT_TRUE(Cr1Locked());
}

TEST_F(STM32H7SimTest, AFlashErrorAbortsTheStreamAndTheVerifyReportsIt) {
  // One program error is injected, so the write fails at the very first flash word.
  rig_->Controller().InjectProgramErrors(1);
  const auto data = RandomBytes(40 * 1024, 9);
  const auto before = TestClock().Elapsed();
  EXPECT_EQ(Program(data), "数据校验失败，地址 0x08000000 处数据不匹配");
  // The abort must be noticed from the loader's state, not by running into the 5 s time-out.
  EXPECT_LT(TestClock().Elapsed() - before, std::chrono::seconds(5)) << "no time-out waited";
  EXPECT_TRUE(Logged("ERROR [FlashMemory] flash write aborted"));
  // Complete is reported at the first ring fill, because streaming stopped there.
  EXPECT_THAT(ProgrammingReports(), Contains(::testing::FieldsAre(Complete, 16352, 40960)));
  EXPECT_EQ(lines_.back(), "校验过程出错: 数据校验失败，地址 0x08000000 处数据不匹配");
  EXPECT_TRUE(Cr1Locked());
  EXPECT_EQ(rig_->Core().GetState(), CortexM::State::Halted);
}

// A flash that never drains its write queue leaves the ring full: the host gives up after
// 2,501 polls 2 ms apart, halts the loader, locks the interface and lets the verify fail.
TEST_F(STM32H7SimTest, AStalledLoaderIsGivenUpAfterFiveSeconds) {
  // Stays zero until the hook fires, which marks the first Start as the moment the flash sticks.
  Clock::Duration before{};
  on_report_ = [&](ProgressEvents state) {
    if (state != Start || before != Clock::Duration{}) return;
    // The controller stays busy from the start of programming onward, so the ring never drains.
    rig_->Controller().SetStuckBusy(true);
    before = TestClock().Elapsed();
  };
  const auto data = RandomBytes(40 * 1024, 10);
  const std::string failure = Program(data);
  const auto waited = TestClock().Elapsed() - before;
  // Cleared only after the time is measured.
  rig_->Controller().SetStuckBusy(false);

  EXPECT_EQ(failure.rfind("数据校验失败，地址 0x080000", 0), 0u) << failure;
  // 2,501 polls × 2 ms = 5002 ms is the least the host can wait.
  EXPECT_GE(waited, std::chrono::milliseconds(5002));
  EXPECT_LT(waited, std::chrono::milliseconds(5500));
  EXPECT_TRUE(Logged("ERROR [FlashMemory] timeout wating for algorithm"));
  EXPECT_TRUE(Logged("INFO  [FlashMemory] read r0="));
  EXPECT_TRUE(Logged("INFO  [FlashMemory] read=24000074,write=24004054"));
  // A stalled stream must never report Complete for programming.
  EXPECT_THAT(ProgrammingReports(),
              Not(Contains(::testing::FieldsAre(Complete, ::testing::_, ::testing::_))));
  EXPECT_EQ(rig_->Core().GetState(), CortexM::State::Halted);
  EXPECT_TRUE(Cr1Locked());
}

// Empty data yields zero-length Start/Complete, no erase, and the second sequence without any
// Update.
TEST_F(STM32H7SimTest, EmptyDataStopsTheLoaderAtOnce) {
  const auto before = TestClock().Elapsed();
  EXPECT_EQ(Program({}), "");
  EXPECT_LT(TestClock().Elapsed() - before, std::chrono::seconds(1));
  EXPECT_FALSE(Logged("flash operation timed out"));
  EXPECT_THAT(reports_, ElementsAre(Report{Start, 0, 0}, Report{Complete, 0, 0},
                                    Report{Start, 0, 100}, Report{Complete, 100, 100}));
  EXPECT_EQ(rig_->Controller().Counters().sector_erases, 0u);
  EXPECT_TRUE(Cr1Locked());
}

}  // namespace
}  // namespace ostrella
