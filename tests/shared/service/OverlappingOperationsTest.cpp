#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "shared/FlashOperationService.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/shared/service/SimBench.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;
using Options = FlashOperationService::FlashOptions;
using sim::ProbeFlavour;
using testing::SimBoard;

constexpr uint32_t kFlash = 0x08000000;
constexpr const char* kWaiting = "另一个操作正在使用探针，等待其结束...";
// The chips run on the virtual clock; this only keeps a broken test from hanging the suite.
constexpr std::chrono::seconds kHangGuard{60};

enum class Pause { Never, AtFirstUpdate };

// What one operation tells its caller, from its own thread, and a way to stop it in its tracks:
// Pause::AtFirstUpdate holds the operation inside its first Update report until Release.
class Witness {
 public:
  Options Request(const std::string& word, const fs::path& image, Pause pause) {
    Options options;
    options.TargetDeviceName = "STM32F103RC";
    options.OperationKind = word;
    options.ImagePath = image.string();
    options.LogHandler = [this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    };
    options.ProgressHandler = [this, pause](ProgressEvents state, double) {
      if (pause == Pause::Never || state != ProgressEvents::Update) return;
      std::unique_lock lock(mutex_);
      if (paused_) return;
      paused_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    };
    return options;
  }

  // Waits (for real, with a guard) until `condition` holds for the lines and the pause.
  template <typename Condition>
  bool WaitUntil(Condition condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return condition(lines_, paused_); });
  }

  void Release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::vector<std::string> Lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool paused_ = false;
  bool released_ = false;
};

ExecutionResult Finish(std::future<ExecutionResult>& pending) {
  if (pending.wait_for(kHangGuard) != std::future_status::ready) {
    std::fprintf(stderr, "an operation still runs after %lld s of real time\n",
                 static_cast<long long>(kHangGuard.count()));
    std::abort();
  }
  return pending.get();
}

struct OverlapCase {
  ProbeFlavour flavour;
  const char* first;
  const char* second;

  friend std::ostream& operator<<(std::ostream& out, const OverlapCase& c) {
    return out << (c.flavour == ProbeFlavour::Hid ? "Hid" : "Bulk") << "_" << c.first << "_"
               << c.second;
  }
};

class OverlappingOperationsTest : public ::testing::TestWithParam<OverlapCase> {
 protected:
  FlashOperationService::Environment Environment() {
    FlashOperationService::Environment environment;
    environment.EnumerateProbes = [] { return DapAccessCmsisDap::GetConnectedDevices(); };
    environment.DefaultPacksDirectory = packs_.Path();
    return environment;
  }

  fs::path WriteImage(const std::vector<uint8_t>& bytes) {
    const fs::path path = files_.Path() / "app.bin";
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  ScopedLogCapture capture_{LogLevel::Information};
  testing::TempDir packs_;
  testing::TempDir files_;
  testing::SimBench bench_;
};

// A second operation started while the first one works on the probe waits until the first has
// ended and let go of the probe, then runs as if it had been started afterwards: a read after a
// download reads the new image, a download after a read leaves the read with the old one.
TEST_P(OverlappingOperationsTest, TheSecondWaitsForTheFirstToEnd) {
  const OverlapCase& c = GetParam();
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, c.flavour);
  std::vector<uint8_t> image(8 * 1024);
  std::mt19937 random(22);
  for (auto& byte : image) byte = static_cast<uint8_t>(random());
  const std::vector<uint8_t> before = board.ReadFlash(kFlash, image.size());
  const fs::path path = WriteImage(image);
  // Two services, as two windows would have: the probe is the process's, not one service's.
  const FlashOperationService first_service(Environment());
  const FlashOperationService second_service(Environment());

  Witness first;
  auto first_done =
      first_service.ExecuteFlashOperationAsync(first.Request(c.first, path, Pause::AtFirstUpdate));
  ASSERT_TRUE(first.WaitUntil([](const auto&, bool paused) { return paused; }));

  Witness second;
  auto second_done =
      second_service.ExecuteFlashOperationAsync(second.Request(c.second, path, Pause::Never));
  // Either it says it waits, or it reaches the probe (the lines after the target's).
  const bool told = second.WaitUntil(
      [](const std::vector<std::string>& lines, bool) { return lines.size() > 2; });
  EXPECT_TRUE(told);
  EXPECT_THAT(second.Lines(), Contains(kWaiting));
  EXPECT_NE(second_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(second.Lines().size(), 3u) << "nothing past the wait while the first one runs";

  first.Release();
  const ExecutionResult first_result = Finish(first_done);
  const ExecutionResult second_result = Finish(second_done);
  EXPECT_THAT(first.Lines(), Not(Contains(kWaiting)));
  EXPECT_EQ(first.Lines().back(), "Flash操作完成");
  EXPECT_EQ(second.Lines().back(), "Flash操作完成");

  const bool read_first = std::string(c.first) == "read";
  const ExecutionResult& read = read_first ? first_result : second_result;
  ASSERT_TRUE(read.ChipData);
  ASSERT_GE(read.ChipData->size(), image.size());
  EXPECT_EQ(std::vector<uint8_t>(read.ChipData->begin(), read.ChipData->begin() + image.size()),
            read_first ? before : image);
  EXPECT_EQ(board.ReadFlash(kFlash, image.size()), image);
  EXPECT_FALSE(bench_.HeldOpen(board));
}

INSTANTIATE_TEST_SUITE_P(BothOrders, OverlappingOperationsTest,
                         ::testing::Values(OverlapCase{ProbeFlavour::Hid, "download", "read"},
                                           OverlapCase{ProbeFlavour::Hid, "read", "download"},
                                           OverlapCase{ProbeFlavour::Bulk, "download", "read"},
                                           OverlapCase{ProbeFlavour::Bulk, "read", "download"}),
                         [](const ::testing::TestParamInfo<OverlapCase>& info) {
                           return ::testing::PrintToString(info.param);
                         });

}  // namespace
}  // namespace ostrella
