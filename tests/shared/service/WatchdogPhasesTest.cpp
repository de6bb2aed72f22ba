#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "shared/FlashOperationService.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/shared/service/SimBench.h"
#include "tests/sim/flash/Stm32F1FlashController.h"
#include "tests/sim/flash/Stm32H7FlashController.h"
#include "tests/sim/flash/Stm32L4FlashController.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using sim::ProbeFlavour;

constexpr uint32_t kFlash = 0x08000000;

// The option bytes of the board's chip select the hardware watchdog; the chip is reset as at
// power-on with them, so the watchdog already runs, at its shortest period (about half a
// second), when an operation begins.
void SelectHardwareWatchdog(const test::SimBoard& board) {
  sim::FlashController& flash = board.Flash();
  if (auto* f1 = dynamic_cast<sim::Stm32F1FlashController*>(&flash)) {
    f1->SetOptionBytesRegister(sim::Stm32F1FlashOptions{}.option_bytes &
                               ~sim::Stm32F1FlashController::kObrWdgSw);
  } else if (auto* l4 = dynamic_cast<sim::Stm32L4FlashController*>(&flash)) {
    l4->SetUserOptions(sim::Stm32L4FlashOptions{}.user_options &
                       ~sim::Stm32L4FlashController::kOptrIwdgSw);
  } else {
    dynamic_cast<sim::Stm32H7FlashController&>(flash).SetOptionStatus(
        sim::Stm32H7FlashOptions{}.option_status & ~sim::Stm32H7FlashController::kOptsrIwdg1Sw);
  }
  board.Chip().SystemReset();
  ASSERT_TRUE(board.Chip().Flash().Watchdog().Running());
}

// Whole operations on simulated boards whose hardware watchdog runs from every reset. Until an
// operation takes the chip over, the watchdog resets it as it would any firmware that does not
// refresh it (the boards hold random bytes); from the operation's first step on the chip (the
// download's and the erase's start line, the read's first progress report) it must not.
class WatchdogPhasesTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::string failure;
    std::vector<std::string> lines;
    std::optional<ExecutionResult> result;
    uint64_t expiries = 0;  // from the operation's first step on the chip
  };

  Outcome Run(const test::SimBoard& board, FlashOperationService::FlashOptions options) {
    const sim::IndependentWatchdog& watchdog = board.Chip().Flash().Watchdog();
    Outcome outcome;
    std::optional<uint64_t> at_start;
    options.LogHandler = [&](const std::string& line) {
      outcome.lines.push_back(line);
      if (line.rfind("开始下载文件: ", 0) == 0 || line == "开始擦除芯片...") {
        at_start = watchdog.Expiries();
      }
    };
    options.ProgressHandler = [&](ProgressEvents state, double) {
      if (state == ProgressEvents::Start && !at_start) at_start = watchdog.Expiries();
    };
    FlashOperationService service(test::SimBench::Environment(packs_.Path()));
    auto pending = service.ExecuteFlashOperationAsync(options);
    if (pending.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      std::fprintf(stderr, "the operation still runs after two minutes of real time\n");
      std::abort();
    }
    try {
      outcome.result = pending.get();
    } catch (const std::exception& failure) {
      outcome.failure = failure.what();
    }
    EXPECT_TRUE(at_start.has_value()) << "the operation never reached the chip";
    outcome.expiries = watchdog.Expiries() - at_start.value_or(0);
    return outcome;
  }

  static FlashOperationService::FlashOptions Request(const std::string& target,
                                                     const std::string& word, int32_t clock_hz,
                                                     const fs::path& image = {}) {
    FlashOperationService::FlashOptions options;
    options.TargetDeviceName = target;
    options.OperationKind = word;
    options.ClockHz = clock_hz;
    options.ImagePath = image.string();
    return options;
  }

  fs::path WriteImage(const std::vector<uint8_t>& bytes) {
    const fs::path path = files_.Path() / "app.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // The real STM32H7 pack in the catalogue folder; false when the test data is missing.
  bool AddStm32H7Pack() {
    const auto testdata = test::TestDataDir();
    if (!testdata) return false;
    test::WriteRealPack(packs_.Path() / "Keil.STM32H7xx_DFP.pack", *testdata,
                        "Keil.STM32H7xx_DFP.pdsc");
    return true;
  }

  // Downloads `image` at the flash's start and expects it whole, verified, with no watchdog
  // reset on the way.
  void DownloadWithoutAReset(const test::SimBoard& board, const std::string& target,
                             int32_t clock_hz, const std::vector<uint8_t>& image) {
    const Outcome download = Run(board, Request(target, "download", clock_hz, WriteImage(image)));
    EXPECT_EQ(download.failure, "");
    EXPECT_EQ(download.expiries, 0u) << "the watchdog reset the chip";
    EXPECT_NE(std::find(download.lines.begin(), download.lines.end(), "数据校验成功"),
              download.lines.end());
    EXPECT_EQ(board.ReadFlash(kFlash, image.size()), image);
  }

  ScopedLogCapture capture_{LogLevel::Warning};
  test::TempDir packs_;
  test::TempDir files_;
  test::SimBench bench_;
};

// The pack's STM32H743ZITx gets the plain runner, and the device's own algorithm never
// refreshes IWDG1: its chip erase alone is a single call of about 26 s, its sector erases
// about 2 s each, far beyond the half second that the watchdog starts with.
TEST_F(WatchdogPhasesTest, APackStm32H743ZiErasesAndDownloadsOnThePlainRunner) {
  if (!AddStm32H7Pack()) GTEST_SKIP() << "../shared/testdata not found beside the project";
  const test::SimBoard& board = bench_.Plug(sim::Preset::Stm32H743, ProbeFlavour::Bulk);
  SelectHardwareWatchdog(board);
  const uint32_t size = board.Flash().FlashSize();

  const Outcome erase = Run(board, Request("STM32H743ZITx", "erase", 4'000'000));
  EXPECT_EQ(erase.failure, "");
  EXPECT_EQ(erase.expiries, 0u) << "the watchdog reset the chip";
  EXPECT_EQ(board.ReadFlash(kFlash, size), std::vector<uint8_t>(size, 0xFF));

  DownloadWithoutAReset(board, "STM32H743ZITx", 4'000'000, test::RandomBytes(256 * 1024, 41));
}

// The whole 2 MiB through the STM32H7 runner over HID at 1 MHz: the stream and then the verify
// each take about a minute, the verify far beyond the stretched period of about 33 s.
TEST_F(WatchdogPhasesTest, TwoMiBOnTheStm32H743OverHidAt1MHz) {
  if (!AddStm32H7Pack()) GTEST_SKIP() << "../shared/testdata not found beside the project";
  const test::SimBoard& board = bench_.Plug(sim::Preset::Stm32H743, ProbeFlavour::Hid);
  SelectHardwareWatchdog(board);
  DownloadWithoutAReset(board, "STM32H743VITx", 1'000'000, test::RandomBytes(2048 * 1024, 42));
}

// At 100 kHz a 512 KiB verify takes over a minute, beyond the period that the built-in
// algorithms stretch the watchdog to (26 s on the STM32F1, 33 s on the STM32L4); the read
// operation runs no algorithm at all, so the watchdog keeps the half second it started with.
TEST_F(WatchdogPhasesTest, A512KiBVerifyAndTheReadOperationAt100kHz) {
  const struct {
    const char* target;
    sim::Preset preset;
    uint32_t region_length;
  } cases[] = {{"STM32F103RC", sim::Preset::Stm32F103Rc, 0x80000},
               {"STM32L471RGTx", sim::Preset::Stm32L471, 0x100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A bench of its own: the service takes the first probe it finds.
    test::SimBench bench;
    const test::SimBoard& board = bench.Plug(c.preset, ProbeFlavour::Hid);
    SelectHardwareWatchdog(board);
    DownloadWithoutAReset(board, c.target, 100'000, test::RandomBytes(512 * 1024, 43));

    // The chip as a download leaves it, and as it is again after a power cycle: running from
    // reset, its watchdog at the shortest period.
    board.Chip().SystemReset();
    const Outcome read = Run(board, Request(c.target, "read", 100'000));
    EXPECT_EQ(read.failure, "");
    EXPECT_EQ(read.expiries, 0u) << "the watchdog reset the chip";
    ASSERT_TRUE(read.result && read.result->ChipData);
    EXPECT_EQ(*read.result->ChipData, board.ReadFlash(kFlash, c.region_length));
  }
}

}  // namespace
}  // namespace ostrella
