#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Utils/Exceptions.h"
#include "shared/FlashOperationService.h"
#include "shared/IntelHexWriter.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/shared/service/SimBench.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Options = FlashOperationService::FlashOptions;
using Progress = std::pair<ProgressEvents, double>;
using testing::Board;
using sim::ProbeFlavour;

constexpr uint32_t kFlash = 0x08000000;

std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(length);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
}

// What came back from one operation: its result or its failure, and what it told the caller.
struct Outcome {
  ExecutionResult result;
  std::exception_ptr failure;
  std::vector<std::string> lines;
  std::vector<Progress> progress;

  std::string FailureText() const {
    if (!failure) return "";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

class FlashOperationServiceTest : public ::testing::Test {
 protected:
  // The simulated chips run on the virtual clock, so an operation finishes in well under a
  // second of real time; this only keeps a hang from holding up the whole suite.
  static constexpr std::chrono::seconds kHangGuard{120};

  FlashOperationService::Environment TestEnvironment() {
    FlashOperationService::Environment environment;
    environment.EnumerateProbes = [this] {
      ++enumerations_;
      return DapAccessCmsisDap::GetConnectedDevices();
    };
    environment.DefaultPacksDirectory = default_packs_.Path();
    return environment;
  }

  FlashOperationService& Service() {
    if (!service_) service_ = std::make_unique<FlashOperationService>(TestEnvironment());
    return *service_;
  }

  Outcome Run(Options options) {
    Outcome outcome;
    options.LogHandler = [&outcome](const std::string& line) { outcome.lines.push_back(line); };
    options.ProgressHandler = [&outcome](ProgressEvents state, double percent) {
      outcome.progress.emplace_back(state, percent);
    };
    std::future<ExecutionResult> pending = Service().ExecuteFlashOperationAsync(std::move(options));
    if (pending.wait_for(kHangGuard) != std::future_status::ready) {
      std::fprintf(stderr, "the operation still runs after %lld s\n",
                   static_cast<long long>(kHangGuard.count()));
      std::abort();
    }
    try {
      outcome.result = pending.get();
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    return outcome;
  }

  Options Download(const std::string& target, const fs::path& image) {
    Options options;
    options.TargetDeviceName = target;
    options.ImagePath = image.string();
    options.OperationKind = "download";
    return options;
  }
  Options Operation(const std::string& target, const std::string& word) {
    Options options;
    options.TargetDeviceName = target;
    options.OperationKind = word;
    return options;
  }

  fs::path WriteBin(const std::vector<uint8_t>& bytes, const std::string& name = "app.bin") {
    const fs::path path = files_.Path() / name;
    WriteFile(path, bytes);
    return path;
  }

  bool Logged(std::string_view fragment) { return capture_.Console().Contains(fragment); }

  ScopedLogCapture capture_{LogLevel::Information};
  testing::TempDir default_packs_;
  testing::TempDir files_;
  testing::SimBench bench_;
  int enumerations_ = 0;
  std::unique_ptr<FlashOperationService> service_;
};

TEST_F(FlashOperationServiceTest, DownloadsABinThroughEveryLayer) {
  testing::SimBoard& board = bench_.Plug(Board::Stm32F1, ProbeFlavour::Bulk);
  const auto data = RandomBytes(100 * 1024, 1);
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = Run(Download("STM32F103RC", WriteBin(data)));
  const auto took = std::chrono::steady_clock::now() - started;
  std::printf("took %lld ms\n", static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_EQ(outcome.FailureText(), "");
  EXPECT_EQ(board.ReadFlash(kFlash, data.size()), data);
  EXPECT_FALSE(bench_.HeldOpen(board));
  for (const auto& line : outcome.lines) std::printf("L %s\n", line.c_str());
  for (const auto& text : capture_.Console().Texts()) std::printf("C %s\n", text.c_str());
}

}  // namespace
}  // namespace ostrella
