// Whole downloads (sector erase, program, verify, reset) of random images to the simulated
// STM32F103RC through the flash operation service, on the simulator's modelled clock: the
// same model of USB round trips, SWD wire time and flash busy time for every figure.
//
// The floor of this design is what the image itself costs: the DAP_TransferBlock packets that
// carry its words to the target and back (each one USB round trip plus its SWD wire time, one
// packet in flight) and the time the flash is busy erasing and programming it. Everything above
// that (algorithm calls, polling, register traffic) is overhead; the ratio shows how much.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/Logging/LogManager.h"
#include "core/Logging/LoggingConfiguration.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Utils/Clock.h"
#include "shared/FlashOperationService.h"
#include "tests/common/TestData.h"
#include "tests/common/VirtualClock.h"
#include "tests/sim/ChipPresets.h"
#include "tests/sim/SimulatedProbe.h"
#include "tests/sim/flash/Stm32F1FlashController.h"
#include "tests/sim/usb/SimulatedUsb.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using sim::ProbeFlavour;
using Seconds = std::chrono::duration<double>;

constexpr int32_t kClockHz = 4'000'000;  // the window's default speed, "4MHz"
// One SWD transfer with its data phase: 8 request bits, a turnaround, 3 ACK bits, a
// turnaround, 32 data bits and parity (ADIv5), no idle cycles.
constexpr double kBitsPerWord = 46;
// A DAP_TransferBlock request carries 5 bytes of header, its reply 4.
constexpr uint32_t kWriteHeader = 5;
constexpr uint32_t kReadHeader = 4;
// The STM32F103's flash: 2 KiB erase pages, programmed a half-word at a time.
constexpr uint32_t kErasePage = 2048;

// The process's CPU time, all threads (the operation runs on a worker thread of its own).
double ProcessCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The process's clock: the virtual one, with the time spent in blocking waits (pauses after
// a reset request, USB read time-outs) counted apart, so that what the deliberate waits cost
// can be told from what the link and the flash cost.
class WaitCountingClock final : public Clock {
 public:
  TimePoint Now() override { return TestClock().Now(); }
  std::chrono::system_clock::time_point WallNow() override { return TestClock().WallNow(); }
  void Sleep(Duration duration) override {
    waited_ns_ += duration.count();
    TestClock().Sleep(duration);
  }
  Duration Waited() const { return Duration(waited_ns_.load()); }

 private:
  std::atomic<int64_t> waited_ns_{0};
};

WaitCountingClock& ProcessClock() {
  static WaitCountingClock clock;
  return clock;
}

// The probe's end of the USB link, keeping every packet each way and the virtual time each call
// took, so that the same download can be run again against the recording alone.
class RecordingEndpoint final : public sim::PacketEndpoint {
 public:
  // Room for a 512 KiB download on a zero-latency link, taken (and touched) before the
  // download, so that the recording costs the host code next to nothing.
  explicit RecordingEndpoint(sim::SimulatedProbe& probe) : probe_(probe) {
    calls_.reserve(4'000'000);
    bytes_.reserve(64 << 20);
    calls_.resize(calls_.capacity());
    bytes_.resize(bytes_.capacity());
    calls_.clear();
    bytes_.clear();
  }

  sim::LinkResult Write(std::span<const uint8_t> packet) override {
    const auto before = TestClock().Elapsed();
    const size_t offset = bytes_.size();
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
    const sim::LinkResult result = probe_.Write(packet);
    calls_.push_back(
        {Call::Kind::Write, offset, packet.size(), TestClock().Elapsed() - before, result});
    return result;
  }
  sim::LinkResult Read(std::vector<uint8_t>& reply) override {
    const auto before = TestClock().Elapsed();
    const sim::LinkResult result = probe_.Read(reply);
    calls_.push_back(
        {Call::Kind::Read, bytes_.size(), reply.size(), TestClock().Elapsed() - before, result});
    bytes_.insert(bytes_.end(), reply.begin(), reply.end());
    return result;
  }

 private:
  friend class ReplayingEndpoint;
  struct Call {
    enum class Kind { Write, Read } kind;
    size_t offset;  // of the packet in bytes_
    size_t length;
    Clock::Duration took;
    sim::LinkResult result;
  };

  sim::SimulatedProbe& probe_;
  std::vector<Call> calls_;
  std::vector<uint8_t> bytes_;
};

// Answers a download exactly as the recorded probe did, taking the same virtual time, with no
// simulator behind it: the process's CPU time for such a download is the host code's own.
// The host must ask exactly what it asked before; any difference is kept and reported.
class ReplayingEndpoint final : public sim::PacketEndpoint {
 public:
  explicit ReplayingEndpoint(const RecordingEndpoint& recording) : recording_(recording) {}

  sim::LinkResult Write(std::span<const uint8_t> packet) override {
    const RecordingEndpoint::Call* call = Next(RecordingEndpoint::Call::Kind::Write);
    if (call == nullptr) return sim::LinkResult::IoError;
    if (call->length != packet.size() ||
        !std::equal(packet.begin(), packet.end(),
                    recording_.bytes_.begin() + static_cast<std::ptrdiff_t>(call->offset))) {
      diverged_ = true;
    }
    return call->result;
  }
  sim::LinkResult Read(std::vector<uint8_t>& reply) override {
    const RecordingEndpoint::Call* call = Next(RecordingEndpoint::Call::Kind::Read);
    if (call == nullptr) return sim::LinkResult::IoError;
    const auto first = recording_.bytes_.begin() + static_cast<std::ptrdiff_t>(call->offset);
    reply.assign(first, first + static_cast<std::ptrdiff_t>(call->length));
    return call->result;
  }

  // Whether the replayed download asked anything the recorded one did not, or less.
  bool Diverged() const { return diverged_ || next_ != recording_.calls_.size(); }

 private:
  const RecordingEndpoint::Call* Next(RecordingEndpoint::Call::Kind kind) {
    if (diverged_ || next_ >= recording_.calls_.size() || recording_.calls_[next_].kind != kind) {
      diverged_ = true;
      return nullptr;
    }
    const RecordingEndpoint::Call& call = recording_.calls_[next_++];
    TestClock().Advance(call.took);
    return &call;
  }

  const RecordingEndpoint& recording_;
  size_t next_ = 0;
  bool diverged_ = false;
};

// What one download cost.
struct Download {
  double modelled_s = 0;         // on the virtual clock, from request to result
  double link_s = 0;             // the probe's modelled link time: round trips and wire time
  double floor_s = 0;            // the image's own packets and flash busy time
  double waits_s = 0;            // of the modelled time, spent in blocking waits
  uint64_t algorithm_calls = 0;  // sector erases and page programs
  double process_cpu_s = 0;      // the process's CPU time for the whole download
  sim::ProbeCounters counters;
};

// The floor of this design for `bytes` of image on `probe`.
double FloorSeconds(uint32_t bytes, const sim::ProbeConfig& probe) {
  const double words = bytes / 4.0;
  const double packet = probe.dap.packet_size;
  const double write_packets = std::ceil(words / std::floor((packet - kWriteHeader) / 4));
  const double read_packets = std::ceil(words / std::floor((packet - kReadHeader) / 4));
  const double round_trip = Seconds(probe.round_trip).count();
  const double wire = 2 * words * kBitsPerWord / kClockHz;
  const sim::Stm32F1FlashTiming timing;
  const double busy =
      std::ceil(bytes / static_cast<double>(kErasePage)) * Seconds(timing.page_erase).count() +
      bytes / 2.0 * Seconds(timing.half_word_program).count();
  return (write_packets + read_packets) * round_trip + wire + busy;
}

fs::path WriteRandomImage(const fs::path& folder, uint32_t bytes) {
  std::mt19937 random(bytes);
  std::vector<char> image(bytes);
  for (char& byte : image) byte = static_cast<char>(random());
  const fs::path path = folder / "image.bin";
  std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(bytes));
  return path;
}

// Puts a USB link of its own in place of the simulated probe's.
using LinkFactory = std::function<std::shared_ptr<sim::PacketEndpoint>(sim::SimulatedProbe&)>;

// One download of `bytes` random bytes over a new probe of `config` and a fresh chip, the probe
// reached through `link` when one is given.
Download RunDownload(uint32_t bytes, const sim::ProbeConfig& config,
                     const LinkFactory& link = nullptr) {
  test::TempDir folder;
  sim::SimulatedUsb usb;
  sim::SimulatedProbe& probe = usb.AddProbe(sim::PresetConfig(sim::Preset::Stm32F103Rc), config);
  if (link) {
    if (config.flavour == ProbeFlavour::Bulk) {
      usb.UsbDevice(probe).endpoint = link(probe);
    } else {
      usb.HidDevice(probe).endpoint = link(probe);
    }
  }

  FlashOperationService::Environment environment;
  environment.EnumerateProbes = &DapAccessCmsisDap::GetConnectedDevices;
  environment.DefaultPacksDirectory = folder.Path() / "packs";
  const FlashOperationService service(std::move(environment));
  FlashOperationService::FlashOptions options;
  options.TargetDeviceName = "STM32F103RC";
  options.ImagePath = WriteRandomImage(folder.Path(), bytes).string();
  options.ClockHz = kClockHz;
  // The fake USB keeps a log of every transfer for tests; emptied after each page, so that its
  // growth is not charged to the host code.
  options.ProgressHandler = [&usb, &probe, &config](ProgressEvents, double) {
    if (config.flavour == ProbeFlavour::Bulk) {
      usb.UsbDevice(probe).writes.clear();
      usb.UsbDevice(probe).reads.clear();
    } else {
      usb.HidDevice(probe).writes.clear();
      usb.HidDevice(probe).read_timeouts.clear();
    }
  };

  const auto started = TestClock().Elapsed();
  const auto waited = ProcessClock().Waited();
  const double cpu_started = ProcessCpuSeconds();
  service.ExecuteFlashOperationAsync(options).get();
  Download download;
  download.process_cpu_s = ProcessCpuSeconds() - cpu_started;
  download.modelled_s = Seconds(TestClock().Elapsed() - started).count();
  download.waits_s = Seconds(ProcessClock().Waited() - waited).count();
  download.algorithm_calls =
      probe.Chip().Flash().Flash().Counters().sector_erases + (bytes + 1023) / 1024;
  download.counters = probe.Counters();
  download.link_s = Seconds(download.counters.modelled_time).count();
  download.floor_s = FloorSeconds(bytes, config);
  return download;
}

void Report(benchmark::State& state, const Download& download, uint32_t bytes) {
  const double kib = bytes / 1024.0;
  state.counters["modelled_s"] = download.modelled_s;
  state.counters["floor_s"] = download.floor_s;
  state.counters["ratio"] = download.modelled_s / download.floor_s;
  state.counters["packets_per_KiB"] = static_cast<double>(download.counters.packets_written) / kib;
  state.counters["KiB_per_s"] = kib / download.modelled_s;
  // What is left once the deliberate waits are taken off, and how much of it each algorithm
  // call (a sector erase or a page program) adds beyond the floor.
  state.counters["waits_s"] = download.waits_s;
  state.counters["ratio_less_waits"] = (download.modelled_s - download.waits_s) / download.floor_s;
  state.counters["ms_per_call"] = (download.modelled_s - download.waits_s - download.floor_s) *
                                  1000 / static_cast<double>(download.algorithm_calls);
}

// The modelled figures do not depend on the host, so one iteration gives them.
void DownloadImage(benchmark::State& state, ProbeFlavour flavour, uint32_t kib) {
  const uint32_t bytes = kib * 1024;
  Download last;
  for (auto _ : state) last = RunDownload(bytes, sim::ProbeConfig::For(flavour));
  Report(state, last, bytes);
}

// The host's own CPU time for a 512 KiB download on a link that costs nothing but SWD wire
// time, against the modelled link time of the same download: how much the host code would
// add to a real download if it ran in series with the link. The download is recorded on the
// simulator, then run again against the recording alone, whose CPU time is the host's.
void HostCpuPerMib(benchmark::State& state) {
  constexpr uint32_t kBytes = 512 * 1024;
  sim::ProbeConfig config = sim::ProbeConfig::For(ProbeFlavour::Bulk);
  config.round_trip = std::chrono::nanoseconds(0);
  // Whatever else the machine does only ever adds CPU time: the least over the runs is the
  // closest to the work itself.
  double host_cpu_s = std::numeric_limits<double>::infinity();
  double link_s = 0;
  for (auto _ : state) {
    std::shared_ptr<RecordingEndpoint> recording;
    const Download recorded = RunDownload(kBytes, config, [&recording](sim::SimulatedProbe& probe) {
      recording = std::make_shared<RecordingEndpoint>(probe);
      return recording;
    });
    std::shared_ptr<ReplayingEndpoint> replay;
    const Download replayed =
        RunDownload(kBytes, config, [&replay, &recording](sim::SimulatedProbe&) {
          replay = std::make_shared<ReplayingEndpoint>(*recording);
          return replay;
        });
    if (replay->Diverged()) {
      state.SkipWithError("the replayed download did not ask what the recorded one asked");
      return;
    }
    host_cpu_s = std::min(host_cpu_s, replayed.process_cpu_s);
    link_s = recorded.link_s;
  }
  const double mib = kBytes / (1024.0 * 1024.0);
  state.counters["host_cpu_ms_per_MiB"] = host_cpu_s * 1000 / mib;
  state.counters["link_ms_per_MiB"] = link_s * 1000 / mib;
  state.counters["cpu_share_pct"] = host_cpu_s / link_s * 100;
}

BENCHMARK_CAPTURE(DownloadImage, hid_512, ProbeFlavour::Hid, 512)
    ->Name("download_512k_hid")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DownloadImage, bulk_512, ProbeFlavour::Bulk, 512)
    ->Name("download_512k_bulk")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DownloadImage, hid_64, ProbeFlavour::Hid, 64)
    ->Name("download_64k_hid")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DownloadImage, bulk_64, ProbeFlavour::Bulk, 64)
    ->Name("download_64k_bulk")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(HostCpuPerMib)->Name("host_cpu_per_mib")->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrella

// The simulator runs on the virtual clock, as in the tests; the log goes nowhere, so that
// only the benchmark's table is printed (the product still formats its lines).
int main(int argc, char** argv) {
  ostrella::ScopedClock installed(ostrella::ProcessClock());
  ostrella::LogManager::SetFactory(
      ostrella::LogManager::CreateFactory(*ostrella::LoggingConfigurationBuilder().Build()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ostrella::LogManager::SetFactory(nullptr);
  return 0;
}
