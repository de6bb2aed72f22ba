#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Utils/Exceptions.h"
#include "shared/FlashOperationService.h"
#include "tests/Targets/Packs/TestElfWriter.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/shared/service/SimBench.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using Options = FlashOperationService::FlashOptions;
using sim::ProbeFlavour;
using test::SimBoard;

// Where in a download a fault strikes. The later stages are recognised by the line the runner
// sends as it enters them, on the operation's own thread, before its next transfer.
enum class Stage { BringUp, Erase, Program, Verify, Reset };

const char* StagePrefix(Stage stage) {
  switch (stage) {
    case Stage::BringUp:
      return nullptr;
    case Stage::Erase:
      return "开始扇区擦除: ";
    case Stage::Program:
      return "开始编程: 页大小=";
    case Stage::Verify:
      return "开始校验数据...";
    case Stage::Reset:
      return "开始重置CPU";
  }
  return nullptr;
}

// Every SWD transfer from now on is answered with `ack`.
sim::SwdFault FromNowOn(uint8_t ack) {
  sim::SwdFault fault;
  fault.ack = ack;
  fault.transfer_index = 0;
  fault.times = -1;
  return fault;
}

// Every access to the target word at `address` is answered with `ack`.
sim::SwdFault AtAddress(uint32_t address, uint8_t ack) {
  sim::SwdFault fault;
  fault.ack = ack;
  fault.address = address;
  fault.times = -1;
  return fault;
}

sim::ReplyFault NextReplyTo(uint8_t command, sim::ReplyFault::Kind kind, size_t length = 1) {
  sim::ReplyFault fault;
  fault.kind = kind;
  fault.command = command;
  fault.length = length;
  return fault;
}

constexpr uint8_t kDapTransfer = 0x05;
constexpr uint8_t kDapTransferBlock = 0x06;
constexpr uint32_t kFlash = 0x08000000;
// Inside the built-in STM32F103RC algorithm image, which is loaded at the start of SRAM.
constexpr uint32_t kInsideAlgorithmImage = 0x20000040;

struct FaultCase {
  const char* name;
  ProbeFlavour flavour;
  Stage stage;
  // What goes wrong, done to the board when the stage begins.
  std::function<void(test::SimBench&, const SimBoard&)> strike;
  // The text the user reads: the failure's message, exactly, or its start when `prefix`.
  std::string text;
  bool prefix = false;
  // The target: the built-in one, or the pack device whose algorithm falls asleep.
  const char* target = "STM32F103RC";
  const char* operation = "download";

  friend std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }
};

std::string Generic(const char* type) { return GenericExceptionText(type); }
constexpr const char* kTimeout = DAPAccessIntf::TransferTimeoutError::kName;
constexpr const char* kFault = DAPAccessIntf::TransferFaultError::kName;

// A block read that the target refused names the block.
constexpr const char* kBlockReadFailed =
    "memory read of 256 words at 0x08000000 failed (0 words read)";
constexpr const char* kRegisterNotReady =
    "core register pc transfer did not complete (S_REGRDY clear)";

std::vector<FaultCase> Cases() {
  using Kind = sim::ReplyFault::Kind;
  auto swd = [](uint8_t ack) {
    return [ack](test::SimBench&, const SimBoard& board) {
      board.Chip().Dp().InjectFault(FromNowOn(ack));
    };
  };
  auto reply = [](uint8_t command, Kind kind, size_t length = 1) {
    return [=](test::SimBench&, const SimBoard& board) {
      board.probe->CorruptReply(NextReplyTo(command, kind, length));
    };
  };
  return {
      {"WaitStormWhileProgramming", ProbeFlavour::Bulk, Stage::Program, swd(sim::kAckWait),
       Generic(kTimeout)},
      {"WaitStormAtBringUp", ProbeFlavour::Hid, Stage::BringUp, swd(sim::kAckWait),
       Generic(kTimeout)},
      {"FaultAtBringUp", ProbeFlavour::Bulk, Stage::BringUp, swd(sim::kAckFault), Generic(kFault)},
      {"FaultLoadingTheAlgorithm", ProbeFlavour::Bulk, Stage::BringUp,
       [](test::SimBench&, const SimBoard& board) {
         board.Chip().Dp().InjectFault(AtAddress(kInsideAlgorithmImage, sim::kAckFault));
       },
       Generic(kFault)},
      {"FaultWhileErasing", ProbeFlavour::Bulk, Stage::Erase, swd(sim::kAckFault), Generic(kFault)},
      {"FaultWhileProgramming", ProbeFlavour::Hid, Stage::Program, swd(sim::kAckFault),
       Generic(kFault)},
      {"FaultWhileVerifying", ProbeFlavour::Bulk, Stage::Verify, swd(sim::kAckFault),
       kBlockReadFailed},
      {"FaultAtTheReset", ProbeFlavour::Bulk, Stage::Reset, swd(sim::kAckFault), Generic(kFault)},
      {"NoAckAtBringUp", ProbeFlavour::Bulk, Stage::BringUp, swd(sim::kAckNone), "No ACK received"},
      {"NoAckWhileProgramming", ProbeFlavour::Hid, Stage::Program, swd(sim::kAckNone),
       "No ACK received"},
      {"ShortTransferReply", ProbeFlavour::Bulk, Stage::Program,
       reply(kDapTransfer, Kind::Truncate, 2), IndexOutOfRangeError().Message()},
      {"ShortBlockReply", ProbeFlavour::Bulk, Stage::Verify,
       reply(kDapTransferBlock, Kind::Truncate, 3), kBlockReadFailed},
      // The inverted status 0xFE carries the protocol-error bit, which decides first.
      {"GarbledTransferReply", ProbeFlavour::Hid, Stage::Erase, reply(kDapTransfer, Kind::Garble),
       "SWD protocol error"},
      {"GarbledBlockReply", ProbeFlavour::Bulk, Stage::Program,
       reply(kDapTransferBlock, Kind::Garble), "SWD protocol error"},
      {"WrongReplyCommand", ProbeFlavour::Bulk, Stage::Program,
       reply(kDapTransferBlock, Kind::WrongCommand),
       "DAP_TRANSFER_BLOCK response error: response is for command 86"},
      {"WrongTransferCount", ProbeFlavour::Hid, Stage::Verify,
       reply(kDapTransfer, Kind::WrongCount), kBlockReadFailed},
      {"ProbeUnpluggedMidDownload", ProbeFlavour::Bulk, Stage::Program,
       [](test::SimBench& bench, const SimBoard& board) { bench.Unplug(board); },
       "向探针 1-1 写入数据时发生错误"},
      {"HidProbeUnpluggedMidDownload", ProbeFlavour::Hid, Stage::Program,
       [](test::SimBench& bench, const SimBoard& board) { bench.Unplug(board); }, "No such device"},
      // A reply that never comes: either read gives up after its time-out, and that is what
      // the user hears of.
      {"LostReplyHid", ProbeFlavour::Hid, Stage::Program,
       [](test::SimBench&, const SimBoard& board) { board.probe->DropNextReply(); },
       "HID设备 /dev/hidraw0 在 5000 ms 内没有应答"},
      {"LostReplyBulk", ProbeFlavour::Bulk, Stage::Program,
       [](test::SimBench&, const SimBoard& board) { board.probe->DropNextReply(); },
       "探针 1-1 在 5000 ms 内没有应答"},
      {"UsbWritesTimeOut", ProbeFlavour::Hid, Stage::Program,
       [](test::SimBench&, const SimBoard& board) {
         board.probe->FailWrites(sim::LinkResult::Timeout, 3);
       },
       "Connection timed out"},
      {"UsbReadFails", ProbeFlavour::Hid, Stage::Program,
       [](test::SimBench&, const SimBoard& board) {
         board.probe->FailReads(sim::LinkResult::IoError);
       },
       "Input/output error"},
      // A watchdog or a brown-out resets the chip between two algorithm calls: the core runs
      // its firmware again and takes no register transfer.
      {"ChipResetsMidDownload", ProbeFlavour::Hid, Stage::Program,
       [](test::SimBench&, const SimBoard& board) { board.Chip().RequestSystemReset(); },
       kRegisterNotReady},
      {"FlashStuckBusy", ProbeFlavour::Bulk, Stage::BringUp,
       [](test::SimBench&, const SimBoard& board) { board.Flash().SetStuckBusy(true); },
       "flash erase sector timed out"},
      {"AlgorithmReportsAnError", ProbeFlavour::Bulk, Stage::Program,
       [](test::SimBench&, const SimBoard& board) { board.Flash().InjectProgramErrors(1); },
       "flash program failure, code = 1"},
      {"WriteProtectedPage", ProbeFlavour::Bulk, Stage::BringUp,
       [](test::SimBench&, const SimBoard& board) {
         board.Flash().SetWriteProtected(kFlash + 0x1000, true);
       },
       "flash erase sector failure, code = 1"},
      {"ReadProtectedFlash", ProbeFlavour::Bulk, Stage::BringUp,
       [](test::SimBench&, const SimBoard& board) { board.Flash().SetReadProtected(true); },
       "flash erase sector failure, code = 1"},
      {"CoreHeldInResetFromTheStart", ProbeFlavour::Bulk, Stage::BringUp,
       [](test::SimBench&, const SimBoard& board) { board.Chip().SetResetPin(true); },
       kRegisterNotReady},
      {"CoreHeldInResetWhileProgramming", ProbeFlavour::Bulk, Stage::Program,
       [](test::SimBench&, const SimBoard& board) { board.Chip().SetResetPin(true); },
       kRegisterNotReady},
      {"AlgorithmFallsAsleep", ProbeFlavour::Bulk, Stage::BringUp, nullptr,
       "target was not halted as expected after calling flash algorithm routine (IPSR=0x", true,
       "SLEEPY"},
      {"ReadOfReadProtectedFlash", ProbeFlavour::Bulk, Stage::BringUp,
       [](test::SimBench&, const SimBoard& board) { board.Flash().SetReadProtected(true); },
       kBlockReadFailed, false, "STM32F103RC", "read"},
      {"EraseOfWriteProtectedFlash", ProbeFlavour::Hid, Stage::BringUp,
       [](test::SimBench&, const SimBoard& board) {
         board.Flash().SetWriteProtected(kFlash + 0x1000, true);
       },
       "flash erase_all failure, code = 1", false, "STM32F103RC", "erase"},
  };
}

// What one operation ended with, and the lines it sent to the caller.
struct Ending {
  bool succeeded = false;
  std::string text;  // the failure's message as the user reads it
  std::vector<std::string> lines;
};

class FaultMatrixTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  // The chips run on the virtual clock, so even a time-out of many seconds passes in well
  // under one of real time; this only keeps a hang from holding up the whole suite.
  static constexpr std::chrono::seconds kHangGuard{60};

  // Runs `operation` on `target` through the service; `on_line` sees each line sent to the
  // caller on the operation's thread, before the operation goes on.
  Ending Run(const std::string& target, const std::string& operation,
             std::function<void(const std::string&)> on_line = nullptr) {
    FlashOperationService::Environment environment;
    environment.EnumerateProbes = [] { return DapAccessCmsisDap::GetConnectedDevices(); };
    environment.DefaultPacksDirectory = packs_.Path();
    const FlashOperationService service(std::move(environment));

    Ending ending;
    Options options;
    options.TargetDeviceName = target;
    options.OperationKind = operation;
    options.ImagePath = WriteImage(8 * 1024).string();
    options.LogHandler = [&ending, on_line](const std::string& line) {
      ending.lines.push_back(line);
      if (on_line) on_line(line);
    };
    std::future<ExecutionResult> pending = service.ExecuteFlashOperationAsync(options);
    if (pending.wait_for(kHangGuard) != std::future_status::ready) {
      std::fprintf(stderr, "%s %s still runs after %lld s of real time\n", operation.c_str(),
                   target.c_str(), static_cast<long long>(kHangGuard.count()));
      std::abort();
    }
    try {
      pending.get();
      ending.succeeded = true;
    } catch (const std::exception& failure) {
      ending.text = failure.what();
    }
    return ending;
  }

  // A pack device whose ProgramPage routine executes WFI and never returns; its other
  // routines return 0 at once.
  void WriteSleepyPack() {
    test::TestElfWriter flm = test::MakeFlmWriter();
    std::vector<uint8_t>& code = flm.SectionNamed("PrgCode").contents;
    const uint16_t returns_zero[] = {0x2000, 0x4770};  // movs r0, #0; bx lr
    const uint16_t sleeps[] = {0xBF30, 0xE7FD};        // wfi; b.n back to the wfi
    auto put = [&code](size_t at, const uint16_t(&halves)[2]) {
      for (size_t i = 0; i < 2; ++i) {
        code[at + 2 * i] = static_cast<uint8_t>(halves[i]);
        code[at + 2 * i + 1] = static_cast<uint8_t>(halves[i] >> 8);
      }
    };
    for (size_t at : {0x0, 0x4, 0x8, 0xC}) put(at, returns_zero);
    put(0x10, sleeps);
    const std::string devices =
        "<device Dname=\"SLEEPY\">"
        "<memory id=\"IRAM1\" start=\"0x20000000\" size=\"0x8000\"/>"
        "<memory id=\"IROM1\" start=\"0x08000000\" size=\"0x80000\" startup=\"1\"/>"
        "<algorithm name=\"Flash/Sleepy.FLM\" default=\"1\"/></device>";
    test::WriteZip(packs_.Path() / "ACME.Sleepy_DFP.pack",
                   {{"ACME.Sleepy_DFP.pdsc", test::Bytes(test::Description(devices))},
                    {"Flash/Sleepy.FLM", flm.Build()}});
  }

  fs::path WriteImage(size_t length) {
    const std::vector<uint8_t> bytes = test::RandomBytes(length, 7);
    const fs::path path = files_.Path() / "app.bin";
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // The operations' log lines go here rather than to the test's output.
  ScopedLogCapture capture_{LogLevel::Information};
  test::SimBench bench_;
  test::TempDir packs_;
  test::TempDir files_;
};

TEST_P(FaultMatrixTest, StopsWithTheTextTheUserReads) {
  const FaultCase& fault = GetParam();
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, fault.flavour);
  WriteSleepyPack();

  bool struck = false;
  if (fault.stage == Stage::BringUp && fault.strike) {
    fault.strike(bench_, board);
    struck = true;
  }
  const Ending ending = Run(fault.target, fault.operation, [&](const std::string& line) {
    const char* prefix = StagePrefix(fault.stage);
    if (!struck && prefix != nullptr && line.rfind(prefix, 0) == 0) {
      fault.strike(bench_, board);
      struck = true;
    }
  });

  EXPECT_FALSE(ending.succeeded) << "reported success";
  EXPECT_TRUE(struck || !fault.strike) << "the stage never began";
  EXPECT_THAT(ending.lines, ::testing::Not(::testing::Contains("Flash操作完成")));
  EXPECT_FALSE(bench_.HeldOpen(board)) << "the probe was left open";
  if (fault.prefix) {
    EXPECT_THAT(ending.text, ::testing::StartsWith(fault.text));
  } else {
    EXPECT_EQ(ending.text, fault.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultMatrixTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FaultCase>& row) {
                           return std::string(row.param.name);
                         });

// The other side of the sleeping-core case: firmware that sleeps in WFI is only waiting for
// an event; the debugger halts it and the download goes through.
TEST_F(FaultMatrixTest, ACoreAsleepWhenTheDownloadStartsIsHaltedAndProgrammed) {
  const SimBoard& board = bench_.Plug(sim::Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  board.Chip().Core().EnterSleep();
  ASSERT_EQ(board.Chip().Core().GetState(), sim::CortexCore::State::Sleeping);
  const Ending ending = Run("STM32F103RC", "download");
  EXPECT_TRUE(ending.succeeded) << ending.text;
  EXPECT_EQ(board.ReadFlash(kFlash, 8 * 1024), test::ReadFileBytes(files_.Path() / "app.bin"));
  EXPECT_FALSE(bench_.HeldOpen(board));
}

}  // namespace
}  // namespace ostrella
