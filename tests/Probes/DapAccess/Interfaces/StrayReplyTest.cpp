// A probe whose replies have come out of step with the commands (a reply that came after every
// wait for it had ended, an exchange abandoned before its reply came) costs at most the
// operation that meets the stray reply: the next one reads the chip as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/HidApiUSB.h"
#include "core/Probes/DapAccess/Interfaces/HidBackend.h"
#include "core/Probes/DapAccess/Interfaces/MyDevice.h"
#include "core/Probes/DapAccess/Interfaces/UsbBackend.h"
#include "core/Probes/DapAccess/Interfaces/WinUSB.h"
#include "shared/FlashOperationService.h"
#include "tests/Probes/DapAccess/Interfaces/TransportTestSupport.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/common/VirtualClock.h"
#include "tests/shared/service/SimBench.h"
#include "tests/sim/usb/FakeHidBackend.h"

namespace ostrella {
namespace {

using namespace std::chrono_literals;
using sim::ProbeFlavour;

constexpr uint32_t kFlash = 0x08000000;
// The line a read of the chip sends just before its first block read.
constexpr const char* kReadBegins = "开始读取芯片内容到";

// What one operation ended with: its result, or the text of its failure.
struct Outcome {
  std::optional<ExecutionResult> result;
  std::string failure;
};

// One simulated STM32F103RC board on a USB of its own, and the operation service over it.
class Workbench {
 public:
  explicit Workbench(ProbeFlavour flavour)
      : board_(bench_.Plug(sim::Preset::Stm32F103Rc, flavour)) {}

  const test::SimBoard& Board() const { return board_; }

  // Reads the whole chip as the window's read does; `on_line` sees each line the operation
  // sends, on the operation's thread, before it goes on.
  Outcome ReadChip(std::function<void(const std::string&)> on_line = nullptr) {
    FlashOperationService::FlashOptions options;
    options.TargetDeviceName = "STM32F103RC";
    options.OperationKind = "read";
    options.LogHandler = std::move(on_line);
    std::future<ExecutionResult> pending = service_.ExecuteFlashOperationAsync(options);
    // The board runs on the virtual clock; this only keeps a hang from holding up the suite.
    if (pending.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "a read of the chip still runs after 60 s of real time\n");
      std::abort();
    }
    Outcome outcome;
    try {
      outcome.result = pending.get();
    } catch (const std::exception& failure) {
      outcome.failure = failure.what();
    }
    return outcome;
  }

  // The read gave the chip's flash as the chip holds it (the built-in target's region is
  // larger than the simulated chip's flash; what lies beyond is not looked at).
  void ExpectTheWholeFlash(const Outcome& outcome) const {
    ASSERT_TRUE(outcome.result) << outcome.failure;
    EXPECT_EQ(outcome.result->BeginAddress, kFlash);
    ASSERT_TRUE(outcome.result->ChipData);
    const std::vector<uint8_t> flash = board_.ReadFlash(kFlash, board_.Flash().FlashSize());
    const std::vector<uint8_t>& read = *outcome.result->ChipData;
    ASSERT_GE(read.size(), flash.size());
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), read.begin()));
  }

 private:
  const ScopedLogCapture quiet_{LogLevel::Information};
  test::SimBench bench_;
  const test::SimBoard& board_;
  test::TempDir packs_;
  FlashOperationService service_{test::SimBench::Environment(packs_.Path())};
};

// Another process writes `command` to the HID probe and ends before the reply comes: its
// handle closes with nothing read.
void AbandonExchange(const std::string& path, const std::vector<uint8_t>& command) {
  std::string error;
  const std::unique_ptr<HidDevice> handle = HidBackend::Current().OpenPath(path, error);
  ASSERT_TRUE(handle) << error;
  std::vector<uint8_t> report{0x00};  // report ID
  report.insert(report.end(), command.begin(), command.end());
  report.resize(65, 0);
  ASSERT_EQ(handle->Write(report), 65);
}

// The same over either flavour: a bulk probe's command goes out through a handle that claims
// its interface and is closed with nothing read.
void AbandonExchange(const test::SimBoard& board, const std::vector<uint8_t>& command) {
  if (board.Flavour() == ProbeFlavour::Hid) {
    AbandonExchange(board.path, command);
    return;
  }
  constexpr uint8_t kInterface = 0;
  constexpr uint8_t kCommandEndpoint = 0x01;
  for (const auto& device : UsbBackend::Current().ListDevices()) {
    if (device->Info().path != board.path) continue;
    UsbResult error = UsbResult::Other;
    const std::unique_ptr<UsbDeviceHandle> handle = device->Open(error);
    ASSERT_TRUE(handle) << UsbResultText(error);
    ASSERT_EQ(handle->ClaimInterface(kInterface), UsbResult::Success);
    ASSERT_EQ(handle->BulkWrite(kCommandEndpoint, command, WinUSB::kTransferTimeoutMs).result,
              UsbResult::Success);
    handle->ReleaseInterface(kInterface);
    return;
  }
  FAIL() << "no USB device at " << board.path;
}

using StrayReplyTest = ::testing::TestWithParam<ProbeFlavour>;

// The probe is busy with one command of a read for 12 s. The read gives up after 5 s; the next
// operation's open waits 5 s more for the reply owed, then sends its first command, and the
// late reply comes as the answer to that. Were the link not marked out of step then, every later
// command would get the reply to the one before.
TEST_P(StrayReplyTest, AReplyLaterThanTheReopensWaitCostsOneOperationAndTheNextReadsTheChip) {
  Workbench bench(GetParam());
  bool struck = false;
  const Outcome gave_up = bench.ReadChip([&](const std::string& line) {
    if (line == kReadBegins && !struck) {
      bench.Board().probe->HoldNextReply(12s);
      struck = true;
    }
  });
  EXPECT_EQ(gave_up.failure, GetParam() == ProbeFlavour::Hid
                                 ? "HID设备 /dev/hidraw0 在 5000 ms 内没有应答"
                                 : "探针 1-1 在 5000 ms 内没有应答");

  EXPECT_EQ(bench.ReadChip().failure, "expected DAP_INFO");
  bench.ExpectTheWholeFlash(bench.ReadChip());
  bench.ExpectTheWholeFlash(bench.ReadChip());
  EXPECT_EQ(bench.Board().probe->PendingReplies(), 0u);
}

std::string FlavourName(ProbeFlavour flavour) {
  return flavour == ProbeFlavour::Hid ? "Hid" : "Bulk";
}

INSTANTIATE_TEST_SUITE_P(Flavours, StrayReplyTest,
                         ::testing::Values(ProbeFlavour::Hid, ProbeFlavour::Bulk),
                         [](const auto& flavour) { return FlavourName(flavour.param); });

// An exchange abandoned by another program just before our operation, whose reply meets that
// operation's open; the operation's first command is DAP_Info of MAX_PACKET_COUNT.
struct StrayAtOpen {
  const char* name;
  std::vector<uint8_t> command;
  // What the first command meets when the stray reply answers it.
  const char* failure;
};

void PrintTo(const StrayAtOpen& stray, std::ostream* out) { *out << stray.name; }

const StrayAtOpen kStrays[] = {
    // DAP_Info of a string item: a length that no packet count has.
    {"InfoOfAString", {0x00, 0x02}, "invalid DAP_INFO response length for MAX_PACKET_COUNT"},
    // DAP_Info of the packet size, a length that a packet count may have: every later reply of
    // the open answers the command before, until one has a length its item cannot have (the
    // protocol version's text where the packet size is asked for).
    {"InfoOfANumber", {0x00, 0xFF}, "invalid DAP_INFO response length for MAX_PACKET_SIZE"},
    {"OtherCommand", {0x11, 0x40, 0x42, 0x0F, 0x00}, "expected DAP_INFO"},  // DAP_SWJ_Clock
    // A vendor command the probe does not implement, answered with DAP_Invalid.
    {"DapInvalid", {0x9F}, "expected DAP_INFO"},
};

// The stray kind; the time between the abandoned exchange and our operation, and between our
// operations; how long the probe is still busy with the abandoned command; the flavour.
using StrayAtOpenTest = ::testing::TestWithParam<
    std::tuple<StrayAtOpen, std::chrono::milliseconds, std::chrono::milliseconds, ProbeFlavour>>;

// The stray reply costs at most the operation it meets, however soon the operations follow one
// another: that operation leaves the link out of step, and the next open waits for the reply
// still owed. The open takes off a stray reply that has reached the host by the end of its
// drain (a HID open does not wait; a bulk open waits up to its drain time-out); one still on its
// way then answers the first command.
TEST_P(StrayAtOpenTest, CostsAtMostTheOperationItMeets) {
  const auto& [stray, pause, busy, flavour] = GetParam();
  Workbench bench(flavour);
  sim::SimulatedProbe& probe = *bench.Board().probe;
  bench.ExpectTheWholeFlash(bench.ReadChip());
  probe.HoldNextReply(busy);
  AbandonExchange(bench.Board(), stray.command);
  ASSERT_EQ(probe.PendingReplies(), 1u);

  const auto drain = flavour == ProbeFlavour::Hid
                         ? std::chrono::milliseconds(0)
                         : std::chrono::milliseconds(WinUSB::kDrainTimeoutMs);
  const auto on_the_wire = probe.Config().round_trip / 2;
  const bool meets_the_stray = busy + on_the_wire > pause + drain;
  for (int operation = 1; operation <= 3; ++operation) {
    SCOPED_TRACE(::testing::Message() << "operation " << operation << " after the stray");
    TestClock().Advance(pause);
    const Outcome outcome = bench.ReadChip();
    if (operation == 1 && meets_the_stray) {
      EXPECT_EQ(outcome.failure, stray.failure);
    } else {
      bench.ExpectTheWholeFlash(outcome);
    }
  }
  EXPECT_EQ(probe.PendingReplies(), 0u);
}

std::string StrayAtOpenName(const ::testing::TestParamInfo<StrayAtOpenTest::ParamType>& info) {
  const auto& [stray, pause, busy, flavour] = info.param;
  return std::string(stray.name) + "After" + std::to_string(pause.count()) + "msBusy" +
         std::to_string(busy.count()) + "ms" + FlavourName(flavour);
}

INSTANTIATE_TEST_SUITE_P(
    Strays, StrayAtOpenTest,
    ::testing::Combine(::testing::ValuesIn(kStrays), ::testing::Values(0ms, 1000ms),
                       ::testing::Values(0ms, 1500ms),
                       ::testing::Values(ProbeFlavour::Hid, ProbeFlavour::Bulk)),
    StrayAtOpenName);

// A process writes a command to the HID probe and ends before the reply comes. The probe keeps
// the reply until a handle is open; the next handle opened gets it. When it is there by the
// time the next operation opens the probe, that operation goes through; when it comes only
// after, it answers that operation's first command, which fails, and the operation after it
// goes through.
TEST(StrayReplyHidTest, AnExchangeAbandonedBeforeItsReplyCameCostsAtMostOneOperation) {
  const struct {
    const char* name;
    std::chrono::milliseconds pause;
    bool next_reads_the_chip;
  } cases[] = {
      {"the next operation starts at once", 0ms, false},
      {"the next operation starts a second later", 1000ms, true},
  };
  const std::vector<uint8_t> set_clock{0x11, 0x40, 0x42, 0x0F, 0x00};  // DAP_SWJ_Clock 1 MHz
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workbench bench(ProbeFlavour::Hid);
    bench.ExpectTheWholeFlash(bench.ReadChip());
    AbandonExchange(bench.Board().path, set_clock);
    ASSERT_EQ(bench.Board().probe->PendingReplies(), 1u);
    TestClock().Advance(c.pause);

    const Outcome next = bench.ReadChip();
    if (c.next_reads_the_chip) {
      bench.ExpectTheWholeFlash(next);
    } else {
      EXPECT_EQ(next.failure, "expected DAP_INFO");
      bench.ExpectTheWholeFlash(bench.ReadChip());
    }
    EXPECT_EQ(bench.Board().probe->PendingReplies(), 0u);
  }
}

// Reports already waiting when a HID probe is opened answer commands of an earlier use: the
// open takes them off without waiting, up to a bound that a device sending reports without end
// cannot hold the open beyond.
TEST(StrayReplyHidTest, TheOpenDropsTheReportsAlreadyWaitingWithoutWaiting) {
  const struct {
    int waiting;
    int dropped;
  } cases[] = {{0, 0}, {3, 3}, {70, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.waiting << " reports waiting");
    sim::FakeHidBackend backend;
    const ScopedHidBackend installed(backend);
    const auto probe = std::make_shared<test::ScriptedEndpoint>();
    probe->polled = true;
    sim::FakeHidDevice& device =
        backend.AddDevice(sim::CmsisDapV1Device("/dev/hidraw0", 0xC251, 0xF00A, probe));
    auto listed = HidApiUSB::GetAllConnectedInterfaces();
    ASSERT_EQ(listed.size(), 1u);
    HidApiUSB& link = *listed.front();

    for (int i = 0; i < c.waiting; ++i) probe->replies.push_back({0x11, static_cast<uint8_t>(i)});
    link.Open();
    const int stopped_at_none = c.dropped < c.waiting ? 0 : 1;
    EXPECT_EQ(device.read_timeouts,
              std::vector<int>(static_cast<size_t>(c.dropped + stopped_at_none), 0));

    probe->replies.push_back({0x00, 0x02, 0x40, 0x00});
    const std::vector<uint8_t> reply = link.Read();
    ASSERT_GE(reply.size(), 2u);
    const std::vector<uint8_t> expected =
        c.dropped < c.waiting ? std::vector<uint8_t>{0x11, static_cast<uint8_t>(c.dropped)}
                              : std::vector<uint8_t>{0x00, 0x02};
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 2), expected);
    EXPECT_EQ(device.read_timeouts.back(), MyDevice::kReadTimeoutMs);
  }
}

}  // namespace
}  // namespace ostrella
