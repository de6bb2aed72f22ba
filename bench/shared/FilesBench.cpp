// The files a user meets: the device catalogue over a packs folder full of real-sized packs,
// and Intel HEX images read for a download and written after a chip read, each beside
// arm-none-eabi-objcopy doing the same conversion on the same image in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/Logging/LogManager.h"
#include "core/Logging/LoggingConfiguration.h"
#include "shared/IntelHexParser.h"
#include "shared/IntelHexWriter.h"
#include "shared/PackManager.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr int kPackCount = 50;
// A real pack is mostly documentation, headers and binaries that the catalogue never opens;
// this much incompressible filler stands for them in each pack.
constexpr size_t kFillerBytes = 20u << 20;
constexpr size_t kHexImageBytes = 16u << 20;
constexpr uint32_t kHexBase = 0x08000000;

std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i + 8 <= length; i += 8) {
    const uint64_t word = random();
    for (size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  return bytes;
}

std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The real descriptions, taken in turn, each device renamed after its pack so that the
// catalogue holds every pack's devices.
std::string RenamedDescription(const std::string& description, int pack) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "P%02d_", pack);
  std::string out;
  out.reserve(description.size() + 4096);
  const std::string key = "Dname=\"";
  size_t from = 0;
  for (size_t at = description.find(key); at != std::string::npos;
       at = description.find(key, from)) {
    out.append(description, from, at + key.size() - from);
    out += prefix;
    from = at + key.size();
  }
  out.append(description, from);
  return out;
}

// A packs folder of kPackCount packs, made once per run in a temporary folder.
class PacksFolder {
 public:
  static const PacksFolder* Get() {
    static const std::unique_ptr<PacksFolder> folder = Make();
    return folder.get();
  }
  const fs::path& Path() const { return folder_.Path(); }
  size_t Bytes() const { return bytes_; }

 private:
  static std::unique_ptr<PacksFolder> Make() {
    const std::optional<fs::path> testdata = test::TestDataDir();
    if (!testdata) return nullptr;
    const char* descriptions[] = {"Keil.STM32F1xx_DFP.pdsc", "Keil.STM32L4xx_DFP.pdsc",
                                  "Keil.STM32H7xx_DFP.pdsc", "ACME.ACMECM4_DFP.pdsc"};
    auto folder = std::unique_ptr<PacksFolder>(new PacksFolder());
    const std::vector<uint8_t> filler = RandomBytes(kFillerBytes, 50);
    for (int pack = 0; pack < kPackCount; ++pack) {
      const std::string name = descriptions[pack % 4];
      const std::string description = RenamedDescription(ReadText(*testdata / "pdsc" / name), pack);
      const fs::path path =
          folder->Path() / (name.substr(0, name.size() - 5) + "." + std::to_string(pack) + ".pack");
      test::WriteZip(
          path, {{name, test::Bytes(description)}, {"Documentation/filler.bin", filler, true}});
      folder->bytes_ += fs::file_size(path);
    }
    return folder;
  }

  test::TempDir folder_;
  size_t bytes_ = 0;
};

// PackManager construction as the application starts: the catalogue file is there and up to
// date, and every pack is read again. With `first`, the catalogue file is removed before each
// construction, as on the first start after the packs were dropped in.
void CatalogueOfPacks(benchmark::State& state, bool first) {
  const PacksFolder* packs = PacksFolder::Get();
  if (packs == nullptr) {
    state.SkipWithError("../shared/testdata not found beside the project");
    return;
  }
  size_t devices = PackManager(packs->Path()).GetAllDeviceInfos().size();
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      fs::remove(packs->Path() / "targets_index.json");
      state.ResumeTiming();
    }
    const PackManager catalogue(packs->Path());
    devices = catalogue.GetAllDeviceInfos().size();
    benchmark::DoNotOptimize(devices);
  }
  state.counters["packs"] = kPackCount;
  state.counters["pack_MB"] = static_cast<double>(packs->Bytes()) / kPackCount / 1e6;
  state.counters["devices"] = static_cast<double>(devices);
}

// Runs `command` through the shell and gives its wall time, or none when it failed.
std::optional<double> TimedCommand(const std::string& command) {
  const auto started = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  if (status != 0) return std::nullopt;
  return Milliseconds(std::chrono::steady_clock::now() - started).count();
}

struct HexFiles {
  test::TempDir folder;
  fs::path binary = folder.Path() / "image.bin";
  fs::path hex = folder.Path() / "image.hex";
  std::vector<uint8_t> image = RandomBytes(kHexImageBytes, 16);

  HexFiles() {
    std::ofstream(binary, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    IntelHexWriter().SaveToHexFile(kHexBase, image, hex);
  }
};

// A 16 MiB HEX file read as a download reads it, against objcopy turning the same file into a
// binary.
void HexParse(benchmark::State& state) {
  const HexFiles files;
  const std::string objcopy = "arm-none-eabi-objcopy -I ihex -O binary '" + files.hex.string() +
                              "' '" + (files.folder.Path() / "objcopy.bin").string() + "'";
  double ours_ms = 0;
  double theirs_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const HexImage image = IntelHexParser().ParseHexFile(files.hex);
    const double elapsed = Milliseconds(std::chrono::steady_clock::now() - started).count();
    if (image.Data != files.image || image.StartAddress != kHexBase) {
      state.SkipWithError("the parsed image differs from the one written");
      return;
    }
    state.SetIterationTime(elapsed / 1000);
    ours_ms += elapsed;
    const std::optional<double> theirs = TimedCommand(objcopy);
    if (!theirs) {
      state.SkipWithError("arm-none-eabi-objcopy failed or is missing");
      return;
    }
    theirs_ms += *theirs;
  }
  state.counters["MiB_per_s"] = 16.0 * static_cast<double>(state.iterations()) / ours_ms * 1000;
  state.counters["objcopy_MiB_per_s"] =
      16.0 * static_cast<double>(state.iterations()) / theirs_ms * 1000;
  state.counters["speedup"] = theirs_ms / ours_ms;
}

// A 16 MiB chip image written as a HEX file, against objcopy turning the same binary into one.
void HexWrite(benchmark::State& state) {
  const HexFiles files;
  const fs::path ours = files.folder.Path() / "ours.hex";
  const std::string objcopy =
      "arm-none-eabi-objcopy -I binary -O ihex --change-addresses 0x08000000 '" +
      files.binary.string() + "' '" + (files.folder.Path() / "objcopy.hex").string() + "'";
  double ours_ms = 0;
  double theirs_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    IntelHexWriter().SaveToHexFile(kHexBase, files.image, ours);
    const double elapsed = Milliseconds(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(elapsed / 1000);
    ours_ms += elapsed;
    const std::optional<double> theirs = TimedCommand(objcopy);
    if (!theirs) {
      state.SkipWithError("arm-none-eabi-objcopy failed or is missing");
      return;
    }
    theirs_ms += *theirs;
  }
  state.counters["MiB_per_s"] = 16.0 * static_cast<double>(state.iterations()) / ours_ms * 1000;
  state.counters["objcopy_MiB_per_s"] =
      16.0 * static_cast<double>(state.iterations()) / theirs_ms * 1000;
  state.counters["speedup"] = theirs_ms / ours_ms;
}

BENCHMARK_CAPTURE(CatalogueOfPacks, up_to_date, false)
    ->Name("catalogue_50_packs")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CatalogueOfPacks, first, true)
    ->Name("catalogue_50_packs_first")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(HexParse)
    ->Name("hex_parse_16mib")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(HexWrite)
    ->Name("hex_write_16mib")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrella

// The catalogue's log goes nowhere, so that only the benchmark's table is printed.
int main(int argc, char** argv) {
  ostrella::LogManager::SetFactory(
      ostrella::LogManager::CreateFactory(*ostrella::LoggingConfigurationBuilder().Build()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ostrella::LogManager::SetFactory(nullptr);
  return 0;
}
