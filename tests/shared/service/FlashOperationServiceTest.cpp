/*
 * Tests FlashOperationService end to end against the simulated probes and chips of SimBench: each
 * test plugs boards, writes images or packs into temporary folders, runs operations and checks the
 * flash contents, the lines given to LogHandler, the progress reports, the captured console and
 * whether the probe was let go. The fixture builds one service lazily, with an Environment whose
 * probe enumeration counts its calls and can reverse the list. Run hooks an optional callback into
 * the progress handler, so a test can unplug a probe, inject SWD faults or hold replies from the
 * operation's own thread. Witness parks an operation inside its first Update report, so the
 * overlap tests can check that a second service waits for the probe.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"
#include "shared/FlashOperationService.h"
#include "shared/IntelHexWriter.h"
#include "tests/Targets/Packs/TestElfWriter.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/shared/service/SimBench.h"
#include "tests/sim/AccessPort.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Options = FlashOperationService::FlashOptions;
using Progress = std::pair<ProgressEvents, double>;
using sim::ProbeFlavour;
using test::RandomBytes;
using test::SimBoard;

// Flash base of the simulated STM32 presets; downloads are read back from here, and a read is
// expected to report it as BeginAddress.
constexpr uint32_t kFlash = 0x08000000;
// Short aliases keep expectations such as Progress{Start, 0.0} compact.
constexpr auto Start = ProgressEvents::Start;
constexpr auto Update = ProgressEvents::Update;
constexpr auto Complete = ProgressEvents::Complete;

// Writes the bytes raw in binary mode; an empty vector gives an empty file, which the empty-image
// test relies on.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // An ASSERT inside a void helper returns only from the helper, so the calling test goes on after
  // a failed write.
  ASSERT_TRUE(file.good()) << path;
}

// Every SWD transfer from now on is answered with `ack`.
sim::SwdFault FromNowOn(uint8_t ack) {
  sim::SwdFault fault;
  fault.ack = ack;
  // Index 0 and times -1 together give the fault the "every transfer from now on" reach named
  // above, rather than one transfer.
  fault.transfer_index = 0;
  fault.times = -1;
  return fault;
}

// What came back from one operation: its result or its failure, and what it told the caller.
struct Outcome {
  // Left default-constructed when the operation threw, which is why a failed read shows no
  // ChipData.
  ExecutionResult result;
  // Whatever the future's get threw; null when the operation succeeded.
  std::exception_ptr failure;
  // Lines in the order the operation handed them to LogHandler.
  std::vector<std::string> lines;
  // Every (state, percent) pair in the order it was reported.
  std::vector<Progress> progress;

  // Rethrows the stored exception only to read what(); an empty result means success, so tests
  // assert success by comparing with "".
  std::string FailureText() const {
    if (!failure) return "";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // The project's Exception is caught before std::exception so its own TypeName is reported; tests
  // compare the result with "Exception" or an error class's kName.
  std::string FailureType() const {
    if (!failure) return "";
    try {
      std::rethrow_exception(failure);
    } catch (const Exception& e) {
      return e.TypeName();
    } catch (const std::exception&) {
      return "std::exception";
    }
  }
};

// Every test gets a fresh console capture, two temporary folders, an empty bench and zeroed
// counters.
class FlashOperationServiceTest : public ::testing::Test {
 protected:
  // The chips run on the virtual clock, so an operation takes well under a second of real
  // time; this only keeps a hang from holding up the whole suite.
  static constexpr std::chrono::seconds kHangGuard{120};

  // The simulated probes and the test's own default packs folder.
  FlashOperationService::Environment TestEnvironment() {
    FlashOperationService::Environment environment;
    // The lambda captures this, so enumerations_ and reverse_enumeration_ are read at each
    // enumeration, not when the Environment is built; a test may flip reverse_enumeration_ before
    // any Run and it still applies.
    environment.EnumerateProbes = [this] {
      ++enumerations_;
      // Lists whatever simulated probes are plugged at the moment of the call, so boards plugged
      // after the service was built are still found.
      auto probes = DapAccessCmsisDap::GetConnectedDevices();
      if (reverse_enumeration_) std::reverse(probes.begin(), probes.end());
      return probes;
    };
    environment.DefaultPacksDirectory = default_packs_.Path();
    return environment;
  }

  FlashOperationService& Service() {
    // Created on first use and kept, so consecutive Runs in one test, such as a download and then
    // a read, share one service.
    if (!service_) service_ = std::make_unique<FlashOperationService>(TestEnvironment());
    return *service_;
  }

  // Waits for an operation to end; one that does not within the guard aborts the suite.
  static void AwaitEnd(const std::future<ExecutionResult>& pending) {
    // Aborting ends the whole process instead of leaving the test blocked on a future that never
    // becomes ready.
    if (pending.wait_for(kHangGuard) != std::future_status::ready) {
      std::fprintf(stderr, "the operation still runs after %lld s of real time\n",
                   static_cast<long long>(kHangGuard.count()));
      std::abort();
    }
  }

  // Runs one operation to its end. `on_progress` runs on the operation's thread after each
  // report is recorded, where a test can pull the rug out from under it.
  Outcome Run(Options options, std::function<void(const Progress&)> on_progress = nullptr) {
    Outcome outcome;
    // The handlers write into outcome by reference; Run waits for the future before returning the
    // outcome.
    options.LogHandler = [&outcome](const std::string& line) { outcome.lines.push_back(line); };
    // on_progress is captured by value and is called after the report is stored, so the reference
    // it gets is the element just appended.
    options.ProgressHandler = [&outcome, on_progress](ProgressEvents state, double percent) {
      outcome.progress.emplace_back(state, percent);
      if (on_progress) on_progress(outcome.progress.back());
    };
    std::future<ExecutionResult> pending = Service().ExecuteFlashOperationAsync(std::move(options));
    AwaitEnd(pending);
    // get rethrows the operation's exception; it is stored, not propagated, so tests can check
    // both its text and its type.
    try {
      outcome.result = pending.get();
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    return outcome;
  }

  // An empty image path becomes "" for reads and erases; the word is passed as given, and tests
  // use "Download", "download" and "ERASE", while the first log line echoes the caller's spelling.
  static Options Request(const std::string& target, const std::string& word,
                         const fs::path& image = {}) {
    Options options;
    options.TargetDeviceName = target;
    options.OperationKind = word;
    options.ImagePath = image.string();
    return options;
  }

  // Images go into files_, which is separate from the packs folders, so a test's image never lands
  // among packs.
  fs::path WriteImage(const std::vector<uint8_t>& bytes, const std::string& name = "app.bin") {
    const fs::path path = files_.Path() / name;
    WriteFile(path, bytes);
    return path;
  }
  // IntelHexWriter stores the bytes at `address` inside the records, so the file carries its own
  // load address.
  fs::path WriteHex(uint32_t address, const std::vector<uint8_t>& bytes,
                    const std::string& name = "app.hex") {
    const fs::path path = files_.Path() / name;
    IntelHexWriter().SaveToHexFile(address, bytes, path);
    return path;
  }

  // The console holds formatted lines at Information and above, so fragments can include the level
  // and component prefix, such as "INFO  [FlashOperationService] ".
  bool Logged(std::string_view fragment) { return capture_.Console().Contains(fragment); }

  ScopedLogCapture capture_{LogLevel::Information};
  test::TempDir default_packs_;
  test::TempDir files_;
  test::SimBench bench_;
  // Counts calls to EnumerateProbes; tests expect 0 when the operation fails before looking for a
  // probe.
  int enumerations_ = 0;
  bool reverse_enumeration_ = false;
  // Declared last, so it is destroyed first, ahead of bench_ and the temporary folders.
  std::unique_ptr<FlashOperationService> service_;
};

// Every percentage a number from 0 to 100; the last report Complete with 100.
void ExpectWholeProgress(const std::vector<Progress>& progress) {
  // ASSERT stops the helper on an empty list, because front() and back() below would be undefined
  // on it.
  ASSERT_FALSE(progress.empty());
  for (const auto& [state, percent] : progress) {
    EXPECT_TRUE(std::isfinite(percent));
    EXPECT_GE(percent, 0.0);
    EXPECT_LE(percent, 100.0);
  }
  // Beyond the range check, the first report must be exactly Start at 0 and the last exactly
  // Complete at 100.
  EXPECT_EQ(progress.front(), (Progress{Start, 0.0}));
  EXPECT_EQ(progress.back(), (Progress{Complete, 100.0}));
}

// --- Built-in targets through every layer -------------------------------------------------

struct BuiltInCase {
  const char* target;
  sim::Preset board;
  ProbeFlavour flavour;
  // Bytes of the first flash region that a read returns and an erase must blank: 0x80000 (512 KiB)
  // for the F103RC, 0x100000 (1 MiB) for the L471.
  uint32_t region_length;
};

class BuiltInTargetTest : public FlashOperationServiceTest,
                          public ::testing::WithParamInterface<BuiltInCase> {};

TEST_P(BuiltInTargetTest, DownloadsABinThenReadsTheRegionBackOnTheSameProbe) {
  const SimBoard& board = bench_.Plug(GetParam().board, GetParam().flavour);
  // 100 KiB of seeded random data, which the log below reports as 102400 bytes from 0x08000000.
  const auto data = RandomBytes(100 * 1024, 1);

  const Outcome download = Run(Request(GetParam().target, "Download", WriteImage(data)));
  ASSERT_EQ(download.FailureText(), "");
  EXPECT_EQ(board.ReadFlash(kFlash, data.size()), data);
  // A download returns no chip data and a BeginAddress of 0; only a read fills those fields.
  EXPECT_FALSE(download.result.ChipData);
  EXPECT_EQ(download.result.BeginAddress, 0u);
  ASSERT_GE(download.lines.size(), 8u);
  EXPECT_EQ(download.lines[0], "开始执行Flash操作: Download");
  EXPECT_EQ(download.lines[1], std::string("使用目标: ") + GetParam().target);
  EXPECT_THAT(download.lines[2], HasSubstr("开始下载文件: "));
  EXPECT_EQ(download.lines[3], "开始编程Flash，数据大小: 102400 字节，起始地址: 0x08000000");
  EXPECT_THAT(download.lines, Contains("数据校验成功"));
  // The last three lines are compared as a group, because the number of lines before them varies
  // with the chip.
  const std::vector<std::string> ending(download.lines.end() - 3, download.lines.end());
  EXPECT_THAT(ending, ElementsAre("Flash编程完成，开始清理", "开始重置CPU", "Flash操作完成"));
  ExpectWholeProgress(download.progress);
  EXPECT_TRUE(Logged("INFO  [FlashOperationService] 下载完成"));
  // The reset line must appear twice in the console: the service logs it itself and the runner's
  // log relays it.
  const auto console = capture_.Console().Texts();
  EXPECT_EQ(std::count_if(console.begin(), console.end(),
                          [](const std::string& line) {
                            return line.ends_with("INFO  [FlashOperationService] 开始重置CPU");
                          }),
            2)
      << "logged once directly and once through the runner's log";
  EXPECT_FALSE(bench_.HeldOpen(board));

  // The first operation let go of the probe, so the second one can claim it again.
  const int opens = bench_.Opens(board);
  const Outcome read = Run(Request(GetParam().target, "Read"));
  ASSERT_EQ(read.FailureText(), "");
  EXPECT_GT(bench_.Opens(board), opens);
  EXPECT_EQ(read.result.BeginAddress, kFlash);
  ASSERT_TRUE(read.result.ChipData);
  // The read returns exactly region_length bytes starting at kFlash, matched against the simulated
  // flash.
  EXPECT_EQ(*read.result.ChipData, board.ReadFlash(kFlash, GetParam().region_length));
  EXPECT_THAT(read.lines,
              ElementsAre("开始执行Flash操作: Read", std::string("使用目标: ") + GetParam().target,
                          "开始读取芯片内容到", "起始地址: 0x08000000", "Flash操作完成"));
  ExpectWholeProgress(read.progress);
  EXPECT_TRUE(Logged("读取长度: " + std::to_string(GetParam().region_length) + " 字节"));
  EXPECT_FALSE(bench_.HeldOpen(board));
}

TEST_P(BuiltInTargetTest, DownloadsAHexAtItsOwnAddressWhateverTheAddressGiven) {
  const SimBoard& board = bench_.Plug(GetParam().board, GetParam().flavour);
  // Snapshot of the first 128 KiB; only its lower 64 KiB, the part below the hex file's address,
  // is compared afterwards.
  const auto before = board.ReadFlash(kFlash, 0x20000);
  // 10243 bytes, not a multiple of 4, and the log must report that exact count.
  const auto data = RandomBytes(10 * 1024 + 3, 2);
  // An upper-case ".HEX" name is still taken as Intel hex, and the request's FlashAddress of
  // 0x08000000 loses to the file's own 0x08010000.
  Options request = Request(GetParam().target, "download", WriteHex(0x08010000, data, "APP.HEX"));
  request.FlashAddress = 0x08000000;

  const Outcome outcome = Run(std::move(request));
  ASSERT_EQ(outcome.FailureText(), "");
  EXPECT_EQ(board.ReadFlash(0x08010000, data.size()), data);
  EXPECT_EQ(board.ReadFlash(kFlash, 0x10000),
            std::vector<uint8_t>(before.begin(), before.begin() + 0x10000))
      << "nothing below the file's own address was touched";
  EXPECT_TRUE(Logged("HEX文件大小: 10243 字节，起始地址: 0x08010000"));
  EXPECT_THAT(outcome.lines, Contains("开始编程Flash，数据大小: 10243 字节，起始地址: 0x08010000"));
  EXPECT_FALSE(bench_.HeldOpen(board));
}

TEST_P(BuiltInTargetTest, ErasesTheWholeFirstRegion) {
  const SimBoard& board = bench_.Plug(GetParam().board, GetParam().flavour);
  // The word is upper case here, and the first log line below must echo it unchanged.
  const Outcome outcome = Run(Request(GetParam().target, "ERASE"));
  ASSERT_EQ(outcome.FailureText(), "");
  EXPECT_EQ(board.ReadFlash(kFlash, GetParam().region_length),
            std::vector<uint8_t>(GetParam().region_length, 0xFF));
  EXPECT_FALSE(outcome.result.ChipData);
  EXPECT_EQ(outcome.lines.front(), "开始执行Flash操作: ERASE");
  EXPECT_THAT(outcome.lines, Contains("开始擦除芯片..."));
  EXPECT_EQ(outcome.lines.back(), "Flash操作完成");
  EXPECT_TRUE(Logged("INFO  [FlashOperationService] 擦除完成"));
  EXPECT_FALSE(bench_.HeldOpen(board));
}

// Each built-in target runs on both probe flavours; the name lambda gives test names such as
// STM32F103RC_Bulk.
INSTANTIATE_TEST_SUITE_P(
    Chips, BuiltInTargetTest,
    ::testing::Values(
        BuiltInCase{"STM32F103RC", sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk, 0x80000},
        BuiltInCase{"STM32F103RC", sim::Preset::Stm32F103Rc, ProbeFlavour::Hid, 0x80000},
        BuiltInCase{"STM32L471RGTx", sim::Preset::Stm32L471, ProbeFlavour::Bulk, 0x100000},
        BuiltInCase{"STM32L471RGTx", sim::Preset::Stm32L471, ProbeFlavour::Hid, 0x100000}),
    [](const auto& test) {
      return std::string(test.param.target) +
             (test.param.flavour == ProbeFlavour::Bulk ? "_Bulk" : "_Hid");
    });

// --- Pack devices with their real algorithms ------------------------------------------------

struct PackCase {
  const char* target;
  // File name of the device description inside the test data; the pack written for it takes its
  // name with the ".pdsc" suffix removed.
  const char* description;
  // Simulated preset the pack's algorithm runs on; the pack's device name need not match it
  // exactly, as STM32F103ZE on the F103RC board shows.
  sim::Preset board;
  uint32_t region_length;
};

class PackTargetTest : public FlashOperationServiceTest,
                       public ::testing::WithParamInterface<PackCase> {};

TEST_P(PackTargetTest, DownloadsAndErasesWithTheDevicesOwnAlgorithm) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const test::TempDir packs;
  const std::string description = GetParam().description;
  // substr drops the last five characters, ".pdsc", so "Keil.STM32F1xx_DFP.pdsc" becomes
  // "Keil.STM32F1xx_DFP.pack".
  test::WriteRealPack(packs.Path() / (description.substr(0, description.size() - 5) + ".pack"),
                      testdata, description);
  const SimBoard& board = bench_.Plug(GetParam().board, ProbeFlavour::Bulk);
  const auto data = RandomBytes(100 * 1024, 3);

  Options download = Request(GetParam().target, "download", WriteImage(data));
  // The request names a private packs folder instead of relying on the service's default one.
  download.PacksDirectory = packs.Path().string();
  const Outcome programmed = Run(std::move(download));
  ASSERT_EQ(programmed.FailureText(), "");
  EXPECT_EQ(board.ReadFlash(kFlash, data.size()), data);
  ExpectWholeProgress(programmed.progress);

  Options erase = Request(GetParam().target, "erase");
  erase.PacksDirectory = packs.Path().string();
  // The erase runs with the same pack as the download, so the blank check covers the data written
  // just before.
  const Outcome erased = Run(std::move(erase));
  ASSERT_EQ(erased.FailureText(), "");
  EXPECT_EQ(board.ReadFlash(kFlash, GetParam().region_length),
            std::vector<uint8_t>(GetParam().region_length, 0xFF));
  EXPECT_FALSE(bench_.HeldOpen(board));
}

INSTANTIATE_TEST_SUITE_P(RealPacks, PackTargetTest,
                         ::testing::Values(PackCase{"STM32F103ZE", "Keil.STM32F1xx_DFP.pdsc",
                                                    sim::Preset::Stm32F103Rc, 0x80000},
                                           PackCase{"STM32L476RGTx", "Keil.STM32L4xx_DFP.pdsc",
                                                    sim::Preset::Stm32L471, 0x100000},
                                           PackCase{"STM32H743VITx", "Keil.STM32H7xx_DFP.pdsc",
                                                    sim::Preset::Stm32H743, 0x200000}),
                         [](const auto& test) { return std::string(test.param.target); });

TEST_F(FlashOperationServiceTest, TheStm32H743ProgramsThroughItsLoader) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  // Written to the default folder, while the request below leaves PacksDirectory empty.
  test::WriteRealPack(default_packs_.Path() / "Keil.STM32H7xx_DFP.pack", testdata,
                      "Keil.STM32H7xx_DFP.pdsc");
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32H743, ProbeFlavour::Bulk);
  const auto data = RandomBytes(40 * 1024, 4);

  // No packs folder in the request: the service's own catalogue answers.
  const Outcome outcome = Run(Request("STM32H743VITx", "download", WriteImage(data)));
  ASSERT_EQ(outcome.FailureText(), "");
  EXPECT_EQ(board.ReadFlash(kFlash, data.size()), data);
  EXPECT_TRUE(Logged("[FlashMemory] rp addr=")) << "the ring buffer of the loader was used";
}

// --- Which probe ---------------------------------------------------------------------------

TEST_F(FlashOperationServiceTest, ABulkProbeIsPreferredWhereverItIsListed) {
  const SimBoard& hid = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Hid);
  const SimBoard& bulk = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  reverse_enumeration_ = true;  // the HID probe comes first
  const auto data = RandomBytes(4096, 5);

  const Outcome outcome = Run(Request("STM32F103RC", "download", WriteImage(data)));
  ASSERT_EQ(outcome.FailureText(), "");
  EXPECT_EQ(bulk.ReadFlash(kFlash, data.size()), data);
  // No packet ever went to the HID probe, so it was passed over even though it was listed first.
  EXPECT_EQ(hid.probe->Counters().packets_written, 0u);
}

// With no bulk probe, list order decides: the board plugged first is the one programmed.
TEST_F(FlashOperationServiceTest, WithOnlyHidProbesTheFirstListedIsUsed) {
  const SimBoard& first = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Hid);
  const SimBoard& second = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Hid);
  const auto data = RandomBytes(4096, 6);

  const Outcome outcome = Run(Request("STM32F103RC", "download", WriteImage(data)));
  ASSERT_EQ(outcome.FailureText(), "");
  EXPECT_EQ(first.ReadFlash(kFlash, data.size()), data);
  EXPECT_EQ(second.probe->Counters().packets_written, 0u);
}

// --- Failures ------------------------------------------------------------------------------

TEST_F(FlashOperationServiceTest, WithoutAProbeTheOperationStopsAfterTheTargetIsFound) {
  // No board is plugged, so the failure is a plain Exception raised after the target line and
  // logged at no ERROR level.
  const Outcome outcome = Run(Request("STM32F103RC", "erase"));
  EXPECT_EQ(outcome.FailureText(), "未找到DAPLink设备，请检查设备连接");
  EXPECT_EQ(outcome.FailureType(), "Exception");
  EXPECT_THAT(outcome.lines, ElementsAre("开始执行Flash操作: erase", "使用目标: STM32F103RC"));
  EXPECT_FALSE(Logged("ERROR"));
}

TEST_F(FlashOperationServiceTest, AnUnknownTargetStopsBeforeAnyProbeIsTouched) {
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  // The target is looked up before anything else: no enumeration and no packet even though a board
  // is plugged.
  const Outcome outcome = Run(Request("STM32F999", "download", WriteImage({1, 2, 3, 4})));
  EXPECT_EQ(outcome.FailureText(), "未找到目标定义: STM32F999");
  EXPECT_THAT(outcome.lines,
              ElementsAre("开始执行Flash操作: download", "未找到目标定义: STM32F999"));
  EXPECT_TRUE(Logged("ERROR [FlashOperationService] 未找到目标定义: STM32F999"));
  EXPECT_EQ(enumerations_, 0);
  EXPECT_EQ(board.probe->Counters().packets_written, 0u);
}

// The file is checked only after the probe is opened and the core identified, as the Cortex-M3
// line shows; the probe is still let go.
TEST_F(FlashOperationServiceTest, AMissingFileIsFoundOnlyAfterTheBringUp) {
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  const std::string missing = (files_.Path() / "missing.bin").string();
  const Outcome outcome = Run(Request("STM32F103RC", "download", missing));
  EXPECT_EQ(outcome.FailureText(), "文件不存在: " + missing);
  EXPECT_EQ(outcome.lines.back(), "文件不存在: " + missing);
  EXPECT_TRUE(Logged("ERROR [FlashOperationService] 文件不存在: "));
  EXPECT_TRUE(Logged("CPU core is Cortex-M3"));
  EXPECT_GT(bench_.Opens(board), 0);
  EXPECT_FALSE(bench_.HeldOpen(board));
}

TEST_F(FlashOperationServiceTest, OnlyBinAndHexFilesAreDownloaded) {
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  const auto before = board.ReadFlash(kFlash, 4096);
  // The reported extension is lower case (".AXF" gives ".axf") and empty for a name without one.
  const struct {
    const char* file;
    const char* extension;
  } cases[] = {{"app.elf", ".elf"}, {"app.AXF", ".axf"}, {"firmware", ""}};
  for (const auto& c : cases) {
    const fs::path image = WriteImage(RandomBytes(64, 7), c.file);
    const Outcome outcome = Run(Request("STM32F103RC", "download", image));
    EXPECT_EQ(outcome.FailureText(), std::string("不支持的文件格式: ") + c.extension) << c.file;
    // The last line is the start of the download, so the format is rejected after that line and
    // before any programming.
    EXPECT_EQ(outcome.lines.back(), "开始下载文件: " + image.string()) << c.file;
    EXPECT_FALSE(bench_.HeldOpen(board)) << c.file;
  }
  // None of the rejected files changed the flash.
  EXPECT_EQ(board.ReadFlash(kFlash, 4096), before);
}

TEST_F(FlashOperationServiceTest, AnUnknownWordFailsOnlyAfterTheProbeAndCoreAreUp) {
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32L471, ProbeFlavour::Hid);
  // "Flash" is not an operation word; the clock is set only to check that it is logged as 500kHz
  // before the failure.
  Options request = Request("STM32L471VGTx", "Flash");
  request.ClockHz = 500000;
  const Outcome outcome = Run(std::move(request));
  EXPECT_EQ(outcome.FailureText(), "不支持的操作: Flash");
  EXPECT_THAT(outcome.lines, ElementsAre("开始执行Flash操作: Flash", "使用目标: STM32L471VGTx",
                                         "不支持的操作: Flash"));
  EXPECT_TRUE(Logged("INFO  [FlashOperationService] 设置时钟频率: 500kHz"));
  // The core was identified before the word was rejected, so an unknown word costs a full
  // connection.
  EXPECT_TRUE(Logged("CPU core is Cortex-M4"));
  EXPECT_TRUE(Logged("ERROR [FlashOperationService] 不支持的操作: Flash"));
  EXPECT_FALSE(bench_.HeldOpen(board));
}

TEST_F(FlashOperationServiceTest, APackWhoseAlgorithmCannotBeReadGivesNoTarget) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  // A pack whose description is real but whose algorithm file is not an ELF image.
  test::WriteZip(default_packs_.Path() / "Keil.STM32F1xx_DFP.pack",
                 {{"Keil.STM32F1xx_DFP.pdsc",
                   test::ReadFileBytes(testdata / "pdsc" / "Keil.STM32F1xx_DFP.pdsc")},
                  {"Flash/STM32F10x_512.FLM", test::Bytes("not an ELF image")}});
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);

  const Outcome outcome = Run(Request("STM32F103ZE", "erase"));
  // Failing to extract the target is logged as an error naming the pack and device, then reported
  // as an unknown target, again without touching a probe.
  EXPECT_EQ(outcome.FailureText(), "未找到目标定义: STM32F103ZE");
  EXPECT_TRUE(
      Logged("ERROR [FlashOperationService] 无法从pack文件 Keil.STM32F1xx_DFP.pack 中提取目标 "
             "STM32F103ZE: "));
  EXPECT_EQ(enumerations_, 0);
  EXPECT_EQ(board.probe->Counters().packets_written, 0u);
}

TEST_F(FlashOperationServiceTest, AProbeThatDisappearsMidDownloadEndsTheOperation) {
  for (const ProbeFlavour flavour : {ProbeFlavour::Bulk, ProbeFlavour::Hid}) {
    // A local bench per flavour, so the unplugged board does not outlive this iteration; the
    // fixture's bench stays empty.
    test::SimBench bench;
    const SimBoard& board = bench.Plug(sim::Preset::Stm32F103Rc, flavour);
    const Outcome outcome =
        Run(Request("STM32F103RC", "download", WriteImage(RandomBytes(32 * 1024, 8))),
            [&](const Progress& report) {
              // Unplugs the board from the operation's thread as soon as programming reports
              // progress.
              if (report.first == Update) bench.Unplug(board);
            });
    EXPECT_NE(outcome.FailureText(), "");
    EXPECT_NE(outcome.lines.back(), "Flash操作完成");
    EXPECT_FALSE(bench.HeldOpen(board));
  }
}

// An access-port number with nothing behind it, whose first probe the probe answers only
// after the host gave up waiting.
class StallingAccessPort final : public sim::AccessPort {
 public:
  explicit StallingAccessPort(sim::SimulatedProbe& probe) : probe_(probe) {}

  // Every register reads as 0; only the first read arms an 8 s hold on the probe's next reply,
  // longer than the 5000 ms time-out expected below, and later reads answer at once.
  bool ReadRegister(uint8_t, uint32_t& value) override {
    value = 0;
    if (!stalled_) probe_.HoldNextReply(std::chrono::seconds(8));
    stalled_ = true;
    return true;
  }
  // Writes are accepted and dropped.
  bool WriteRegister(uint8_t, uint32_t) override { return true; }
  bool Stalled() const { return stalled_; }

 private:
  sim::SimulatedProbe& probe_;
  bool stalled_ = false;
};

// A reply that comes after the read time-out: the operation fails with that time-out (not with
// what a reply taken for another would make of it, such as no access port at all), and the next
// operation's open takes the late reply off the link and works as usual.
TEST_F(FlashOperationServiceTest, AReplyPastTheTimeOutFailsTheOperationAndTheNextOneWorks) {
  // Four runs: each flavour, with the stall either during access-port discovery or at the first
  // Update of the read itself.
  for (const ProbeFlavour flavour : {ProbeFlavour::Hid, ProbeFlavour::Bulk}) {
    for (const bool at_bring_up : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (flavour == ProbeFlavour::Hid ? "HID" : "bulk")
                                        << (at_bring_up ? ", discovery" : ", reading"));
      test::SimBench bench;
      const SimBoard& board = bench.Plug(sim::Preset::Stm32F103Rc, flavour);
      StallingAccessPort stalling(*board.probe);
      // Only the bring-up case attaches the stalling port; the reading case holds a reply from the
      // progress callback instead.
      if (at_bring_up) board.Chip().Dp().AttachAccessPort(1, stalling);
      bool held = false;
      const Outcome late = Run(Request("STM32F103RC", "read"), [&](const Progress& report) {
        // Holds one reply, once, at the first Update, and never in the bring-up case, whose stall
        // the port already arranged.
        if (report.first != Update || held || at_bring_up) return;
        board.probe->HoldNextReply(std::chrono::seconds(8));
        held = true;
      });
      // Guards against a run that passed without either stall being armed.
      EXPECT_TRUE(stalling.Stalled() || held);
      // The message prefix depends on the flavour, followed by the probe's path and the 5000 ms
      // time-out.
      EXPECT_EQ(late.FailureText(), (flavour == ProbeFlavour::Hid ? "HID设备 " : "探针 ") +
                                        board.path + " 在 5000 ms 内没有应答");
      EXPECT_THAT(late.lines, Not(Contains("Flash操作完成")));
      EXPECT_FALSE(bench.HeldOpen(board));

      // A second read on the same probe must succeed and match the flash.
      const Outcome again = Run(Request("STM32F103RC", "read"));
      ASSERT_EQ(again.FailureText(), "");
      ASSERT_TRUE(again.result.ChipData);
      EXPECT_EQ(*again.result.ChipData, board.ReadFlash(kFlash, again.result.ChipData->size()));
      // The late reply was taken off the link, so nothing is left queued on the probe.
      EXPECT_EQ(board.probe->PendingReplies(), 0u);
    }
  }
}

TEST_F(FlashOperationServiceTest, AFaultWhileProgrammingKeepsItsType) {
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  bool injected = false;
  const Outcome outcome =
      Run(Request("STM32F103RC", "download", WriteImage(RandomBytes(32 * 1024, 9))),
          [&](const Progress& report) {
            if (report.first != Update || injected) return;
            // From the first Update on, every SWD transfer answers FAULT; the test then expects
            // that exact error class, not a wrapper.
            board.Chip().Dp().InjectFault(FromNowOn(sim::kAckFault));
            injected = true;
          });
  EXPECT_EQ(outcome.FailureType(), DAPAccessIntf::TransferFaultError::kName);
  EXPECT_FALSE(bench_.HeldOpen(board));
}

TEST_F(FlashOperationServiceTest, AnAlgorithmThatNeverReturnsTimesOut) {
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  // The flash stays busy forever, so the algorithm never returns.
  board.Flash().SetStuckBusy(true);
  const Outcome outcome =
      Run(Request("STM32F103RC", "download", WriteImage(RandomBytes(4096, 10))));
  EXPECT_THAT(outcome.FailureText(), HasSubstr("timed out"));
  // The time-out log includes the core's IPSR value.
  EXPECT_TRUE(Logged("flash operation timed out; IPSR=0x"));
  EXPECT_FALSE(bench_.HeldOpen(board));
}

TEST_F(FlashOperationServiceTest, AChipThatDoesNotAnswerGivesTheNoAckErrorItself) {
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  // No transfer is ever acknowledged, from the very first one.
  board.Chip().Dp().InjectFault(FromNowOn(sim::kAckNone));
  const Outcome outcome =
      Run(Request("STM32F103RC", "download", WriteImage(RandomBytes(4096, 11))));
  ASSERT_TRUE(outcome.failure);
  // The NoAckError class itself reaches the caller.
  EXPECT_THROW(std::rethrow_exception(outcome.failure), DAPAccessIntf::NoAckError);
  // Nothing after the target line was logged, so the failure came during the connection.
  EXPECT_EQ(outcome.lines.back(), "使用目标: STM32F103RC");
  EXPECT_FALSE(bench_.HeldOpen(board));
}

// --- Operations that overlap -----------------------------------------------------------------

constexpr const char* kWaitingForTheProbe = "另一个操作正在使用探针，等待其结束...";

// Never lets every report through; AtFirstUpdate blocks inside the first Update report only.
enum class Pause { Never, AtFirstUpdate };

// What one operation tells its caller, from its own thread, and a way to stop it in its tracks:
// Pause::AtFirstUpdate holds the operation inside its first Update report until Release.
class Witness {
 public:
  explicit Witness(Pause pause) : pause_(pause) {}

  Options Watch(Options options) {
    // Appends under the lock and notifies, so WaitUntil on the test thread wakes on each new line.
    options.LogHandler = [this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    };
    options.ProgressHandler = [this](ProgressEvents state, double) {
      // Only Update reports can pause, and once paused_ is set later ones pass straight through.
      if (pause_ == Pause::Never || state != Update) return;
      std::unique_lock lock(mutex_);
      if (paused_) return;
      paused_ = true;
      changed_.notify_all();
      // The wait releases mutex_, so the test thread can still read lines or call Release while
      // the operation is parked here.
      changed_.wait(lock, [this] { return released_; });
    };
    return options;
  }

  // Waits, for real but with a guard, until `condition` holds for the lines and the pause.
  template <typename Condition>
  bool WaitUntil(Condition condition, std::chrono::seconds guard) {
    std::unique_lock lock(mutex_);
    // Returns the condition's value at the end, so false means the guard ran out first.
    return changed_.wait_for(lock, guard, [&] { return condition(lines_, paused_); });
  }

  void Release() {
    const std::lock_guard lock(mutex_);
    // released_ is never reset; a Release that comes before the pause lets the handler's wait
    // return at once.
    released_ = true;
    changed_.notify_all();
  }

  std::vector<std::string> Lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  const Pause pause_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  // Set once, the first time the handler blocks; WaitUntil passes it to the condition.
  bool paused_ = false;
  bool released_ = false;
};

struct OverlapCase {
  ProbeFlavour flavour;
  const char* first;
  const char* second;
};

class OverlappingOperationsTest : public FlashOperationServiceTest,
                                  public ::testing::WithParamInterface<OverlapCase> {};

// A second operation started while the first one works on the probe waits until the first has
// ended and let go of the probe, then runs as if it had been started afterwards: a read after a
// download reads the new image, a download after a read leaves the read with the old one.
TEST_P(OverlappingOperationsTest, TheSecondWaitsForTheFirstToEnd) {
  const OverlapCase& c = GetParam();
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, c.flavour);
  const auto image = RandomBytes(8 * 1024, 22);
  const auto before = board.ReadFlash(kFlash, image.size());
  const fs::path path = WriteImage(image);
  // Two services, as two windows would have: the probe is the process's, not one service's.
  const FlashOperationService first_service(TestEnvironment());
  const FlashOperationService second_service(TestEnvironment());

  Witness first(Pause::AtFirstUpdate);
  auto first_done =
      first_service.ExecuteFlashOperationAsync(first.Watch(Request("STM32F103RC", c.first, path)));
  // Waits until the first operation is parked in its Update report, at which point it is working
  // on the probe.
  ASSERT_TRUE(first.WaitUntil([](const auto&, bool paused) { return paused; }, kHangGuard));

  Witness second(Pause::Never);
  auto second_done = second_service.ExecuteFlashOperationAsync(
      second.Watch(Request("STM32F103RC", c.second, path)));
  // A third line is either the wait or a step on the probe.
  EXPECT_TRUE(
      second.WaitUntil([](const auto& lines, bool) { return lines.size() > 2; }, kHangGuard));
  EXPECT_THAT(second.Lines(), ElementsAre(std::string("开始执行Flash操作: ") + c.second,
                                          "使用目标: STM32F103RC", kWaitingForTheProbe));
  // A zero-length wait only polls: the second operation must still be running while the first is
  // parked.
  EXPECT_NE(second_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Once released, the first operation finishes and lets go of the probe; the second then runs, so
  // both futures are awaited in that order.
  first.Release();
  AwaitEnd(first_done);
  AwaitEnd(second_done);
  const ExecutionResult first_result = first_done.get();
  const ExecutionResult second_result = second_done.get();
  EXPECT_THAT(first.Lines(), Not(Contains(kWaitingForTheProbe)));
  EXPECT_EQ(first.Lines().back(), "Flash操作完成");
  EXPECT_EQ(second.Lines().back(), "Flash操作完成");

  // Picks out the read's result whichever position it ran in.
  const bool read_first = std::string(c.first) == "read";
  const ExecutionResult& read = read_first ? first_result : second_result;
  ASSERT_TRUE(read.ChipData);
  ASSERT_GE(read.ChipData->size(), image.size());
  // A read that ran first sees the flash as it was; one that ran second sees the new image.
  EXPECT_EQ(std::vector<uint8_t>(read.ChipData->begin(), read.ChipData->begin() + image.size()),
            read_first ? before : image);
  // Either way the flash ends up holding the downloaded image.
  EXPECT_EQ(board.ReadFlash(kFlash, image.size()), image);
  EXPECT_FALSE(bench_.HeldOpen(board));
}

// Both orders on both flavours; the name lambda gives names such as Hid_download_then_read.
INSTANTIATE_TEST_SUITE_P(BothOrders, OverlappingOperationsTest,
                         ::testing::Values(OverlapCase{ProbeFlavour::Hid, "download", "read"},
                                           OverlapCase{ProbeFlavour::Hid, "read", "download"},
                                           OverlapCase{ProbeFlavour::Bulk, "download", "read"},
                                           OverlapCase{ProbeFlavour::Bulk, "read", "download"}),
                         [](const ::testing::TestParamInfo<OverlapCase>& overlap) {
                           return std::string(overlap.param.flavour == ProbeFlavour::Hid ? "Hid"
                                                                                         : "Bulk") +
                                  "_" + overlap.param.first + "_then_" + overlap.param.second;
                         });

// --- Reading, and progress at the edges --------------------------------------------------

class SyntheticPackTest : public FlashOperationServiceTest {
 protected:
  // A pack with one device TESTDEV: its RAM listed before its flash, and an algorithm whose
  // code is never run by a read.
  void WritePack(uint32_t flash_length, uint32_t page_size) {
    // Device XML for the description; the memory sizes and the algorithm path must agree with the
    // FLM file added below.
    const std::string devices =
        "<device Dname=\"TESTDEV\">"
        "<memory id=\"IRAM1\" start=\"0x20000000\" size=\"0x8000\"/>"
        "<memory id=\"IROM1\" start=\"0x08000000\" size=\"0x" +
        HexUpper(flash_length, 1) +
        "\" startup=\"1\"/>"
        "<algorithm name=\"Flash/Test.FLM\" default=\"1\"/></device>";
    // The read works in chunks of this page size, as the progress test below traces.
    test::FlmLayout flm;
    flm.page_size = page_size;
    test::WriteZip(default_packs_.Path() / "ACME.Test_DFP.pack",
                   {{"ACME.Test_DFP.pdsc", test::Bytes(test::Description(devices))},
                    {"Flash/Test.FLM", test::MakeFlm(flm)}});
  }
};

TEST_F(SyntheticPackTest, AReadKeepsOnlyTheRegionsBytesOfAShortLastChunk) {
  // 0x1002 is 4098 bytes; with 1024-byte pages that is four whole chunks and one of 2 bytes, five
  // Updates between Start and Complete, seven reports in all.
  WritePack(0x1002, 0x400);
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  const Outcome outcome = Run(Request("TESTDEV", "read"));
  ASSERT_EQ(outcome.FailureText(), "");
  EXPECT_EQ(outcome.result.BeginAddress, kFlash) << "the flash region, not the RAM before it";
  ASSERT_TRUE(outcome.result.ChipData);
  // ChipData has exactly 4098 bytes, not the 5120 of five whole chunks.
  EXPECT_EQ(*outcome.result.ChipData, board.ReadFlash(kFlash, 0x1002));
  ASSERT_EQ(outcome.progress.size(), 7u);
  EXPECT_EQ(outcome.progress[0], (Progress{Start, 0.0}));
  EXPECT_EQ(outcome.progress[1].first, Update);
  // The first chunk gives 1024 / 4098 * 100, about 24.99 percent.
  EXPECT_DOUBLE_EQ(outcome.progress[1].second, 1024.0 / 4098.0 * 100.0);
  EXPECT_EQ(outcome.progress[5], (Progress{Update, 100.0}));
  EXPECT_EQ(outcome.progress[6], (Progress{Complete, 100.0}));
}

TEST_F(FlashOperationServiceTest, AReadThatLosesABlockFailsRatherThanReturnHoles) {
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  const Outcome outcome = Run(Request("STM32F103RC", "read"), [&](const Progress& report) {
    // Every transfer after the first Update faults, so the first 1024 bytes arrive and the next
    // block does not.
    if (report.first == Update) board.Chip().Dp().InjectFault(FromNowOn(sim::kAckFault));
  });
  // The failure names 0x08000400, the first address after the block that was read.
  EXPECT_THAT(outcome.FailureText(), HasSubstr("0x08000400"));
  EXPECT_FALSE(outcome.result.ChipData);
  EXPECT_FALSE(bench_.HeldOpen(board));
}

TEST_F(SyntheticPackTest, AReadWithoutAPageSizeFailsClearly) {
  // A page size of 0 cannot divide the region into chunks.
  WritePack(0x1000, 0);
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  const Outcome outcome = Run(Request("TESTDEV", "read"));
  EXPECT_THAT(outcome.FailureText(), HasSubstr("页大小为0"));
  // The failure comes before the Start report, so nothing was reported.
  EXPECT_TRUE(outcome.progress.empty());
  EXPECT_FALSE(bench_.HeldOpen(board));
}

TEST_F(FlashOperationServiceTest, AnEmptyImageReportsWholeNumbersNotNaN) {
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  // An empty image, which must still download successfully.
  const Outcome outcome = Run(Request("STM32F103RC", "download", WriteImage({}, "empty.bin")));
  ASSERT_EQ(outcome.FailureText(), "");
  // Programming nothing reports a total of 0; the verify after it counts percent of 100.
  ASSERT_GE(outcome.progress.size(), 2u);
  EXPECT_EQ(outcome.progress[0], (Progress{Start, 0.0}));
  EXPECT_EQ(outcome.progress[1], (Progress{Complete, 100.0}));
  for (const auto& [state, percent] : outcome.progress) EXPECT_TRUE(std::isfinite(percent));
  // The verify of nothing is whole too: the download's bar ends full, not back at 0 %.
  EXPECT_EQ(outcome.progress.back(), (Progress{Complete, 100.0}));
  // The empty file still logs its size, 0 bytes.
  EXPECT_TRUE(Logged("BIN文件大小: 0 字节"));
  EXPECT_FALSE(bench_.HeldOpen(board));
}

}  // namespace
}  // namespace ostrella
