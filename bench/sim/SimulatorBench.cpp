// A whole 512 KiB download to the simulated STM32F103RC as a host makes it through CMSIS-DAP
// packets: the vendor's flash algorithm loaded into RAM, every 2 KiB sector erased, every
// 1 KiB page written to RAM and programmed, the core polled until each call halts, and the
// flash read back through the MEM-AP. The host polls without sleeping, the worst case for the
// simulator. Real time is what is measured; the counters give the simulated time and the
// packets exchanged.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/Utils/Clock.h"
#include "tests/common/TestData.h"
#include "tests/common/VirtualClock.h"
#include "tests/sim/DapTestHost.h"
#include "tests/sim/SimulatedProbe.h"
#include "tests/sim/flash/testing/FlashAlgorithmFile.h"

namespace ostrella::sim {
namespace {

constexpr uint32_t kRam = kSramBase;
constexpr uint32_t kLoad = kRam + 0x20;
constexpr uint32_t kBuffer = kRam + 0x1000;
constexpr uint32_t kStack = kRam + 0x3000;
constexpr uint32_t kImageSize = 512 * 1024;
constexpr uint32_t kSector = 2048;
constexpr uint32_t kPage = 1024;
constexpr uint8_t kBkpt[] = {0x00, 0xBE, 0x00, 0xBE};

void Stm32F1Download512KiB(benchmark::State& state) {
  const std::optional<std::filesystem::path> testdata = ostrella::test::TestDataDir();
  if (!testdata) {
    state.SkipWithError("../shared/testdata not found beside the project");
    return;
  }
  test::FlashAlgorithm algorithm =
      test::ReadFlashAlgorithm(*testdata / "flm" / "STM32F10x_512.FLM");
  algorithm.image.resize((algorithm.image.size() + 3) & ~size_t{3});
  std::vector<uint8_t> image(kImageSize);
  for (size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  }
  const auto flavour = static_cast<ProbeFlavour>(state.range(0));

  double simulated_s = 0;
  double packets = 0;
  for (auto _ : state) {
    const auto started = TestClock().Elapsed();
    SimulatedProbe probe(Preset::Stm32F103Rc, flavour);
    DapTestHost host(probe);
    host.Connect();
    host.Halt();
    host.WriteMemory(kRam, kBkpt);
    host.WriteMemory(kLoad, algorithm.image);
    auto call = [&](const char* routine, std::initializer_list<uint32_t> args) {
      const uint32_t r0 = host.Call(kLoad + algorithm.symbols.at(routine), args,
                                    kLoad + algorithm.data_offset, kStack, kRam);
      if (r0 != 0) state.SkipWithError("a flash algorithm routine failed");
    };
    call("Init", {kFlashBase, 8'000'000, 1});
    for (uint32_t at = 0; at < kImageSize; at += kSector) call("EraseSector", {kFlashBase + at});
    call("UnInit", {1});
    call("Init", {kFlashBase, 8'000'000, 2});
    for (uint32_t at = 0; at < kImageSize; at += kPage) {
      host.WriteMemory(kBuffer, std::span<const uint8_t>(image.data() + at, kPage));
      call("ProgramPage", {kFlashBase + at, kPage, kBuffer});
    }
    call("UnInit", {2});
    if (host.ReadMemory(kFlashBase, kImageSize) != image) {
      state.SkipWithError("the flash does not hold the image");
    }
    simulated_s += std::chrono::duration<double>(TestClock().Elapsed() - started).count();
    packets += static_cast<double>(host.PacketsExchanged());
  }
  state.counters["simulated_s"] =
      benchmark::Counter(simulated_s, benchmark::Counter::kAvgIterations);
  state.counters["packets"] = benchmark::Counter(packets, benchmark::Counter::kAvgIterations);
}

BENCHMARK(Stm32F1Download512KiB)
    ->ArgName("bulk")
    ->Arg(static_cast<int>(ProbeFlavour::Hid))
    ->Arg(static_cast<int>(ProbeFlavour::Bulk))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace ostrella::sim

// The simulator runs on the virtual clock, as in the tests.
int main(int argc, char** argv) {
  ostrella::ScopedClock installed(ostrella::TestClock());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
