// The start-up a user waits for, of the real executable on the offscreen platform: from its
// launch until its view model is complete, which it is right before the window is shown. The
// view model builds two catalogues over the packs folder beside the executable, the operation
// service's and its own, each reading every pack. Over 50 generated packs modelled on public
// family packs, against an empty packs folder; the packs must cost the start little beside
// what the start costs anyway. Beside it, what the machine makes of any work running next to the
// start: the start without packs while other threads only compute.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shared/PackFolderScan.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using Milliseconds = std::chrono::duration<double, std::milli>;
using Clock = std::chrono::steady_clock;

constexpr int kPackCount = 50;
// The machine's own speed drifts from one start to the next by as much as the packs cost: each
// start with packs is weighed against the start without them right before it, over many pairs.
constexpr int kRuns = 21;
// Public family packs keep a few dozen devices in a description of a few hundred kilobytes,
// beside hundreds of entries (documentation, headers, sources) that the catalogue never
// inflates but whose directory it reads.
constexpr int kKeptDeviceEvery = 5;
constexpr int kOtherEntries = 200;
constexpr size_t kOtherEntryBytes = 6000;

std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A real description with one device in kKeptDeviceEvery kept, each renamed after its pack.
std::string PackDescription(const std::string& description, int pack) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "P%02d_", pack);
  std::string out;
  size_t from = 0;
  int device = 0;
  for (size_t at = description.find("<device "); at != std::string::npos;
       at = description.find("<device ", from)) {
    out.append(description, from, at - from);
    const size_t end = description.find("</device>", at) + std::strlen("</device>");
    if (device++ % kKeptDeviceEvery == 0) {
      std::string kept = description.substr(at, end - at);
      const size_t name = kept.find("Dname=\"") + std::strlen("Dname=\"");
      kept.insert(name, prefix);
      out += kept;
    }
    from = end;
  }
  out.append(description, from);
  return out;
}

// The generated packs, made once per run; none without ../shared/testdata.
class StartupPacks {
 public:
  static const StartupPacks* Get() {
    static const std::unique_ptr<StartupPacks> packs = Make();
    return packs.get();
  }
  const fs::path& Folder() const { return folder_.Path(); }
  double Megabytes() const { return static_cast<double>(bytes_) / 1e6; }
  size_t Devices() const { return devices_; }

 private:
  static std::unique_ptr<StartupPacks> Make() {
    const std::optional<fs::path> testdata = test::TestDataDir();
    if (!testdata) return nullptr;
    const char* const descriptions[] = {"Keil.STM32F1xx_DFP.pdsc", "Keil.STM32L4xx_DFP.pdsc",
                                        "Keil.STM32H7xx_DFP.pdsc"};
    auto packs = std::unique_ptr<StartupPacks>(new StartupPacks());
    std::mt19937 random(50);
    for (int pack = 0; pack < kPackCount; ++pack) {
      const std::string name = descriptions[pack % 3];
      const std::string description = PackDescription(ReadText(*testdata / "pdsc" / name), pack);
      for (size_t at = description.find("<device "); at != std::string::npos;
           at = description.find("<device ", at + 1)) {
        ++packs->devices_;
      }
      std::vector<test::ZipEntryDef> entries{{name, test::Bytes(description)}};
      for (int i = 0; i < kOtherEntries; ++i) {
        std::vector<uint8_t> bytes(kOtherEntryBytes);
        // Half sources that deflate well, half binaries stored as they are.
        const bool binary = i % 2 == 0;
        for (uint8_t& byte : bytes) {
          byte = binary ? static_cast<uint8_t>(random()) : static_cast<uint8_t>('a' + random() % 8);
        }
        entries.emplace_back((binary ? "Documentation/page" : "Drivers/Source/file") +
                                 std::to_string(i) + (binary ? ".png" : ".c"),
                             std::move(bytes), binary);
      }
      const fs::path path = packs->Folder() / (name.substr(0, name.size() - 5) + "." +
                                               std::to_string(pack) + ".pack");
      test::WriteZip(path, entries);
      packs->bytes_ += fs::file_size(path);
    }
    return packs;
  }

  test::TempDir folder_;
  size_t bytes_ = 0;
  size_t devices_ = 0;
};

// The view model's last line, logged right before the window is shown.
constexpr char kViewModelDone[] = "MainWindowViewModel初始化完成";

// The executable in a folder of its own, beside a packs folder (empty when `packs` is none);
// its settings file goes there too.
class Installation {
 public:
  explicit Installation(const fs::path* packs) {
    fs::copy_file(OSTRELLA_APP_EXECUTABLE, Executable());
    if (packs != nullptr) {
      fs::copy(*packs, folder_.Path() / "packs");
    } else {
      fs::create_directory(folder_.Path() / "packs");
    }
  }

  fs::path Executable() const { return folder_.Path() / "ostrella"; }

  // One start: milliseconds from the launch until the view model is complete; none when the
  // application did not get there.
  std::optional<double> Start() const {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(QString::fromStdString(folder_.Path().string()));
    const Clock::time_point begin = Clock::now();
    process.start(QString::fromStdString(Executable().string()), {});
    QByteArray output;
    std::optional<double> ms;
    while (process.waitForReadyRead(30'000)) {
      output += process.readAll();
      if (output.contains(kViewModelDone)) {
        ms = Milliseconds(Clock::now() - begin).count();
        break;
      }
    }
    process.kill();
    process.waitForFinished();
    return ms;
  }

 private:
  test::TempDir folder_;
};

// Threads of this process that do nothing but arithmetic, as many as the application's pack
// readers, while the application starts without packs: what any work beside the start costs it
// on this machine, with no memory, file or lock shared. Where the processors are independent the
// start keeps its pace; where they share a core or a host, it slows as it does beside the
// readers.
class BusyNeighbours {
 public:
  explicit BusyNeighbours(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int step = 0; step < 4096; ++step) x = x * 6364136223846793005u + 1;
          sink_.store(x, std::memory_order_relaxed);
        }
      });
    }
  }
  ~BusyNeighbours() { stop_.store(true); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::jthread> threads_;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void StartupWithPacks(benchmark::State& state) {
  const StartupPacks* packs = StartupPacks::Get();
  if (packs == nullptr) {
    state.SkipWithError("../shared/testdata not found beside the project");
    return;
  }
  const Installation none(nullptr);
  const Installation with(&packs->Folder());
  // The catalogue files are written once, as on every start but the first.
  if (!none.Start() || !with.Start()) {
    state.SkipWithError("the application did not start");
    return;
  }
  std::vector<double> none_ms;
  std::vector<double> packs_ms;
  std::vector<double> ratios;
  std::vector<double> busy_ratios;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      const std::optional<double> without_packs = none.Start();
      const std::optional<double> with_packs = with.Start();
      std::optional<double> beside_busy;
      {
        const BusyNeighbours busy(PackFolderScan::ReadSlots());
        beside_busy = none.Start();
      }
      if (!without_packs || !with_packs || !beside_busy) {
        state.SkipWithError("the application did not start");
        return;
      }
      none_ms.push_back(*without_packs);
      packs_ms.push_back(*with_packs);
      ratios.push_back(*with_packs / *without_packs);
      busy_ratios.push_back(*beside_busy / *without_packs);
    }
    state.SetIterationTime(Median(packs_ms) / 1000);
  }
  state.counters["none_ms"] = Median(none_ms);
  state.counters["packs_ms"] = Median(packs_ms);
  state.counters["ratio"] = Median(ratios);
  state.counters["busy_threads"] = static_cast<double>(PackFolderScan::ReadSlots());
  state.counters["busy_ratio"] = Median(busy_ratios);
  state.counters["packs"] = kPackCount;
  state.counters["pack_MB"] = packs->Megabytes() / kPackCount;
  state.counters["devices"] = static_cast<double>(packs->Devices());
}

BENCHMARK(StartupWithPacks)
    ->Name("startup_50_packs")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrella
