/*
 * Tests how the FlashMemory runner drives the flash algorithm on a scripted access port: loading
 * the image, the Init and UnInit calls and the operation left active, each routine's failures and
 * time-outs, and how sector and chip erase choose their addresses. Each test builds a runner from
 * the fixture's algorithm description in algo_, may replace a routine's behaviour through
 * Port().routines, and then checks the recorded calls with their registers, the port traffic, the
 * virtual clock and the log. Init loads the image and starts an operation. A later Init with
 * another operation first calls UnInit. Cleanup ends the operation and drops the image, so the
 * next Init resets and loads again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/Flash/FlashMemory.h"
#include "core/Targets/MemoryRegion.h"
#include "core/Utils/Exceptions.h"
#include "tests/Flash/RunnerFixture.h"
#include "tests/common/VirtualClock.h"

namespace ostrella {
namespace {

using ::testing::ElementsAre;

class FlashRunnerTest : public test::RunnerFixture {
 protected:
  // Runs the action and returns the text of any std::exception it throws, or "(no failure)" when
  // it returns, so failure messages can be compared with EXPECT_EQ.
  static std::string Failure(const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return "(no failure)";
  }

  // One EraseSectors request: the start address, a signed length (0 or negative erases nothing)
  // and the sector addresses expected, in order.
  struct EraseCase {
    uint32_t address;
    int64_t length;
    std::vector<uint32_t> sectors;  // the addresses EraseSector gets, in order
  };
  // One runner initialised for ERASE serves every case; clearing the calls before each case leaves
  // only that case's EraseSector calls, and R0 of each is the sector address.
  void ExpectSectorsErased(const std::vector<EraseCase>& cases) {
    auto runner = Runner();
    runner->Init(FlashOperations::ERASE);
    const auto region = Target()->MemoryMap().FirstFlashRegion();
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << std::hex << c.address << " +" << std::dec << c.length);
      Port().calls.clear();
      runner->EraseSectors(*region, c.address, c.length);
      std::vector<uint32_t> erased;
      for (const auto& call : Port().calls) erased.push_back(call.R(0));
      EXPECT_EQ(erased, c.sectors);
    }
  }
};

TEST_F(FlashRunnerTest, FirstInitResetsLoadsTheImageAndCallsInitWithStackAndStaticBase) {
  auto runner = Runner();
  // AlgoEnd is known from the constructor alone: the load address plus the 64-word image at 4
  // bytes a word.
  EXPECT_EQ(runner->AlgoEnd(), kLoad + 4 * 64);
  EXPECT_TRUE(Port().traffic.empty()) << "the constructor sends nothing";

  runner->Init(FlashOperations::PROGRAM);

  EXPECT_EQ(Port().resets, 1);
  // No DBGMCU_IDCODE names the made-up Cortex-M4 chip: one identity read, nothing of a watchdog.
  EXPECT_THAT(Port().traffic, ElementsAre("R32 E0042000", "WB32 20000000 x64"));
  EXPECT_EQ(Port().Word(kLoad), 0xE7FDBE00u);
  ASSERT_THAT(CalledRoutines(), ElementsAre("Init"));
  const Call& init = Port().calls[0];
  // Init gets the flash start in R0, the clock in R1 (0 when none is given) and the operation in
  // R2, 2 for PROGRAM; R9, SP and LR carry the static base, the stack and kLoad + 1, and index 16
  // is xPSR.
  EXPECT_EQ(init.R(0), 0x08000000u);
  EXPECT_EQ(init.R(1), 0u);
  EXPECT_EQ(init.R(2), 2u);
  EXPECT_EQ(init.R(9), kStaticBase);
  EXPECT_EQ(init.R(13), kStack);
  EXPECT_EQ(init.R(14), kLoad + 1);
  EXPECT_EQ(init.R(16), 0x01000000u);
  // Only these registers are written for the call.
  EXPECT_EQ(init.written,
            (std::set<std::string>{"pc", "r0", "r1", "r2", "r9", "sp", "lr", "xpsr"}));
  // The log gives the address in decimal: 134217728 is 0x08000000.
  EXPECT_TRUE(Logged("DEBUG [FlashMemory] algo call init(addr=134217728, clock=0, op=PROGRAM)"));
  EXPECT_TRUE(Logged("DEBUG [FlashMemory] init result = 0"));
  EXPECT_EQ(runner->ActiveOperation(), FlashOperations::PROGRAM);
  EXPECT_TRUE(runner->AlgoLoaded());
  EXPECT_TRUE(Port().Halted());
  // Init writes nothing to the user log lines or the progress callback.
  EXPECT_TRUE(lines_.empty() && reports_.empty());
}

// Algorithms of devices whose flash starts elsewhere may use Init's address.
TEST_F(FlashRunnerTest, InitGetsTheStartOfTheFlashRegion) {
  // flash_start_ is read when Runner() builds the target, so each runner's Init gets the value set
  // just before it; 268435456 in the log is 0x10000000.
  flash_start_ = 0x00000000;
  Runner()->Init(FlashOperations::ERASE);
  flash_start_ = 0x10000000;
  Runner()->Init(FlashOperations::PROGRAM);
  ASSERT_THAT(CalledRoutines(), ElementsAre("Init", "Init"));
  EXPECT_EQ(Port().calls[0].R(0), 0x00000000u);
  EXPECT_EQ(Port().calls[1].R(0), 0x10000000u);
  EXPECT_TRUE(Logged("algo call init(addr=268435456, clock=0, op=PROGRAM)"));
}

TEST_F(FlashRunnerTest, InitWithTheActiveOperationOnlyHaltsTheCore) {
  auto runner = Runner();
  runner->Init(FlashOperations::PROGRAM, 0x08004000, 8'000'000);
  Port().traffic.clear();
  Port().calls.clear();

  // Repeating the active operation sends no traffic and calls no routine; the core is still halted
  // afterwards.
  runner->Init(FlashOperations::PROGRAM);

  EXPECT_EQ(Port().resets, 1);
  EXPECT_TRUE(Port().traffic.empty());
  EXPECT_TRUE(Port().calls.empty());
  EXPECT_TRUE(Port().Halted());
}

TEST_F(FlashRunnerTest, InitWithAnotherOperationEndsTheActiveOneFirst) {
  auto runner = Runner();
  runner->Init(FlashOperations::PROGRAM, 0x08004000, 8'000'000);
  // An explicit address and clock replace the region start and 0 in R0 and R1.
  EXPECT_EQ(Port().calls[0].R(0), 0x08004000u);
  EXPECT_EQ(Port().calls[0].R(1), 8'000'000u);
  Port().calls.clear();

  runner->Init(FlashOperations::ERASE);

  // Switching operation calls UnInit with the old operation (2, PROGRAM) in R0, writing only pc,
  // r0, lr and xpsr, then Init with the new one (1, ERASE) in R2, without resetting or reloading
  // the image.
  ASSERT_THAT(CalledRoutines(), ElementsAre("UnInit", "Init"));
  const Call& uninit = Port().calls[0];
  EXPECT_EQ(uninit.R(0), 2u);
  EXPECT_EQ(uninit.written, (std::set<std::string>{"pc", "r0", "lr", "xpsr"}));
  EXPECT_EQ(Port().calls[1].R(2), 1u);
  EXPECT_EQ(Port().resets, 1) << "the image stays loaded";
  EXPECT_EQ(runner->ActiveOperation(), FlashOperations::ERASE);
  EXPECT_TRUE(Logged("DEBUG [FlashMemory] call uninit(PROGRAM)"));
  EXPECT_TRUE(Logged("DEBUG [FlashMemory] uninit result = 0"));
}

TEST_F(FlashRunnerTest, CleanupEndsTheOperationAndTheNextInitLoadsAgain) {
  auto runner = Runner();
  runner->Init(FlashOperations::PROGRAM);
  // Cleanup calls UnInit with PROGRAM's code 2, leaves no active operation and marks the image
  // unloaded, so the next Init resets and loads again and resets reaches 2.
  runner->Cleanup();
  EXPECT_THAT(CalledRoutines(), ElementsAre("Init", "UnInit"));
  EXPECT_EQ(Port().calls[1].R(0), 2u);
  EXPECT_EQ(runner->ActiveOperation(), FlashOperations::NONE);
  EXPECT_FALSE(runner->AlgoLoaded());

  Port().traffic.clear();
  runner->Init(FlashOperations::PROGRAM);
  EXPECT_EQ(Port().resets, 2);
  EXPECT_THAT(Port().traffic, ElementsAre("R32 E0042000", "WB32 20000000 x64"));
}

TEST_F(FlashRunnerTest, InitWithoutResetLoadsWithoutResetting) {
  auto runner = Runner();
  // LoadReset::None still reads the identity word and writes the image but skips the reset; VERIFY
  // is passed as 3 in R2.
  runner->Init(FlashOperations::VERIFY, FlashMemory::kFlashRegionStart, FlashMemory::kNoClock,
               FlashMemory::LoadReset::None);
  EXPECT_EQ(Port().resets, 0);
  EXPECT_THAT(Port().traffic, ElementsAre("R32 E0042000", "WB32 20000000 x64"));
  EXPECT_EQ(Port().calls[0].R(2), 3u);
}

TEST_F(FlashRunnerTest, AFailingUnInitKeepsTheOperationAndTheImage) {
  auto runner = Runner();
  runner->Init(FlashOperations::PROGRAM);
  // UnInit returning 5 throws, while the runner keeps PROGRAM active and the image loaded.
  Port().routines[kUnInit] = [](auto&, auto&) { return Outcome::Returns(5); };

  EXPECT_EQ(Failure([&] { runner->Cleanup(); }), "flash uninit failure, code = 5");
  EXPECT_EQ(runner->ActiveOperation(), FlashOperations::PROGRAM);
  EXPECT_TRUE(runner->AlgoLoaded());

  // A hanging UnInit is reported as a time-out and keeps the same state.
  Port().routines[kUnInit] = [](auto&, auto&) { return Outcome::Hangs(); };
  EXPECT_EQ(Failure([&] { runner->UnInit(); }), "flash uninit timed out");
  EXPECT_EQ(runner->ActiveOperation(), FlashOperations::PROGRAM);
}

TEST_F(FlashRunnerTest, WithoutUnInitRoutineUnInitCallsNothing) {
  // PcUnInit of 0 means no UnInit routine: UnInit only clears the operation, and a second UnInit
  // with nothing active calls nothing either.
  algo_.PcUnInit = 0;
  auto runner = Runner();
  runner->Init(FlashOperations::PROGRAM);
  runner->UnInit();
  EXPECT_THAT(CalledRoutines(), ElementsAre("Init"));
  EXPECT_EQ(runner->ActiveOperation(), FlashOperations::NONE);
  runner->UnInit();
  EXPECT_THAT(CalledRoutines(), ElementsAre("Init"));
}

TEST_F(FlashRunnerTest, WithoutInitRoutineTheOperationStartsWithoutACall) {
  // PcInit of 0xFFFFFFFF means no Init routine: the image is loaded and the operation set without
  // any routine call.
  algo_.PcInit = 0xFFFFFFFF;
  auto runner = Runner();
  runner->Init(FlashOperations::ERASE);
  EXPECT_TRUE(Port().calls.empty());
  EXPECT_EQ(runner->ActiveOperation(), FlashOperations::ERASE);
  EXPECT_TRUE(runner->AlgoLoaded());
}

TEST_F(FlashRunnerTest, InitFailuresLeaveNoActiveOperation) {
  auto runner = Runner();
  // Init returning 3 fails and leaves no active operation, but the image stays loaded.
  Port().routines[kInit] = [](auto&, auto&) { return Outcome::Returns(3); };
  EXPECT_EQ(Failure([&] { runner->Init(FlashOperations::PROGRAM); }),
            "flash init failure, code = 3");
  EXPECT_EQ(runner->ActiveOperation(), FlashOperations::NONE);
  EXPECT_TRUE(runner->AlgoLoaded());

  Port().routines[kInit] = [](auto&, auto&) { return Outcome::Hangs(); };
  // A hanging Init is given up after 5 s of virtual time (checked to fall between 5 and 6 s), the
  // core is halted and IPSR is logged.
  const auto before = TestClock().Elapsed();
  EXPECT_EQ(Failure([&] { runner->Init(FlashOperations::PROGRAM); }), "flash init time out");
  EXPECT_GE(TestClock().Elapsed() - before, std::chrono::seconds(5));
  EXPECT_LT(TestClock().Elapsed() - before, std::chrono::seconds(6));
  EXPECT_TRUE(Port().Halted()) << "a routine that runs on is halted";
  EXPECT_TRUE(Logged("ERROR [FlashMemory] flash operation timed out; IPSR=0x00000000"));
  EXPECT_EQ(runner->ActiveOperation(), FlashOperations::NONE);
}

// Each routine's failure texts, for a routine that returns a code, returns 0xFFFFFFFF (taken
// as a time-out) or never returns.
TEST_F(FlashRunnerTest, RoutineFailuresNameTheRoutine) {
  // Each case gives a routine's entry, an action that calls it, and that routine's time-out and
  // failure texts.
  struct Case {
    uint32_t entry;
    std::function<void(FlashMemory&)> act;
    const char* timed_out;
    const char* failed;
  };
  auto region = Target()->MemoryMap().FirstFlashRegion();
  const std::vector<uint8_t> page(1024, 0x11);
  const Case cases[] = {
      {kEraseAll, [](FlashMemory& r) { r.EraseAll(); }, "flash erase_all timed out",
       "flash erase_all failure, code = 7"},
      {kEraseSector, [&](FlashMemory& r) { r.EraseSector(*region, kFlash); },
       "flash erase sector timed out", "flash erase sector failure, code = 7"},
      {kProgramPage, [&](FlashMemory& r) { r.ProgramPage(page, kFlash); },
       "flash program timed out", "flash program failure, code = 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    auto runner = Runner();
    runner->Init(FlashOperations::PROGRAM);
    // The same routine is tried three ways on one runner: code 7 is a failure with that code,
    // while 0xFFFFFFFF and a hang both give the time-out text.
    Port().routines[c.entry] = [](auto&, auto&) { return Outcome::Returns(7); };
    EXPECT_EQ(Failure([&] { c.act(*runner); }), c.failed);
    Port().routines[c.entry] = [](auto&, auto&) { return Outcome::Returns(0xFFFFFFFF); };
    EXPECT_EQ(Failure([&] { c.act(*runner); }), c.timed_out);
    Port().routines[c.entry] = [](auto&, auto&) { return Outcome::Hangs(); };
    EXPECT_EQ(Failure([&] { c.act(*runner); }), c.timed_out);
    // After a hang the core is left halted.
    EXPECT_TRUE(Port().Halted());
  }
}

// An algorithm's declared time-outs lengthen the runner's 5 s, never shorten them.
TEST_F(FlashRunnerTest, SectorEraseAndPageProgramWaitAsLongAsTheAlgorithmDeclares) {
  using std::chrono::milliseconds;
  // Declared time-outs in ms against the expected waits: 0, 100 and 4000 all give 5000 ms, while
  // 6000 and 7500 are kept, so the wait is the larger of 5000 and the declared value.
  const struct {
    uint32_t erase_ms, program_ms;
    milliseconds erase_wait, program_wait;
  } cases[] = {{0, 0, milliseconds(5000), milliseconds(5000)},
               {100, 4000, milliseconds(5000), milliseconds(5000)},
               {6000, 7500, milliseconds(6000), milliseconds(7500)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.erase_ms);
    algo_.EraseSectorTimeoutMs = c.erase_ms;
    algo_.ProgramPageTimeoutMs = c.program_ms;
    auto runner = Runner();
    runner->Init(FlashOperations::PROGRAM);
    Port().routines[kEraseSector] = [](auto&, auto&) { return Outcome::Hangs(); };
    Port().routines[kProgramPage] = [](auto&, auto&) { return Outcome::Hangs(); };
    const auto region = Target()->MemoryMap().FirstFlashRegion();
    // Measures the virtual time an action takes; with a hanging routine, that is the full
    // time-out.
    const auto waited = [](const std::function<void()>& action) {
      const auto before = TestClock().Elapsed();
      action();
      return TestClock().Elapsed() - before;
    };

    auto erase = waited([&] {
      EXPECT_EQ(Failure([&] { runner->EraseSector(*region, kFlash); }),
                "flash erase sector timed out");
    });
    EXPECT_GE(erase, c.erase_wait);
    // A wait is accepted up to 100 ms above the expected time-out.
    EXPECT_LT(erase, c.erase_wait + milliseconds(100));
    auto program = waited([&] {
      EXPECT_EQ(Failure([&] { runner->ProgramPage(std::vector<uint8_t>(8), kFlash); }),
                "flash program timed out");
    });
    EXPECT_GE(program, c.program_wait);
    EXPECT_LT(program, c.program_wait + milliseconds(100));
  }
}

TEST_F(FlashRunnerTest, ChipEraseWaitsThirtySeconds) {
  auto runner = Runner();
  runner->Init(FlashOperations::ERASE);
  Port().routines[kEraseAll] = [](auto&, auto&) { return Outcome::Hangs(); };
  // EraseAll has its own 30 s time-out, checked to fall between 30 and 31 s of virtual time, and
  // logs its result as -1 after timing out.
  const auto before = TestClock().Elapsed();
  EXPECT_THROW(runner->EraseAll(), Exception);
  EXPECT_GE(TestClock().Elapsed() - before, std::chrono::seconds(30));
  EXPECT_LT(TestClock().Elapsed() - before, std::chrono::seconds(31));
  EXPECT_TRUE(Logged("INFO  [FlashMemory] call erase_all"));
  EXPECT_TRUE(Logged("INFO  [FlashMemory] erase_all result = -1"));
}

TEST_F(FlashRunnerTest, ACoreInLockupAfterARoutineIsHaltedAndReported) {
  auto runner = Runner();
  runner->Init(FlashOperations::PROGRAM);
  // The routine leaves the core locked up with IPSR 3; the runner halts the core and names IPSR in
  // the failure.
  Port().routines[kEraseAll] = [](test::ScriptedAccessPort& p, auto&) {
    p.SetReg(16, 0x01000003);  // HardFault
    return Outcome{Outcome::Kind::Lockup, 0};
  };
  EXPECT_EQ(Failure([&] { runner->EraseAll(); }),
            "target was not halted as expected after calling flash algorithm routine "
            "(IPSR=0x00000003)");
  EXPECT_TRUE(Port().Halted());
}

TEST_F(FlashRunnerTest, ProbeFailuresWhilePollingAreLoggedAndPollingGoesOn) {
  auto runner = Runner();
  runner->Init(FlashOperations::PROGRAM);
  // During the routine the port makes two DHCSR reads time out and one fault; each is logged and
  // polling goes on until the routine's 0 result, so EraseAll returns normally.
  Port().routines[kEraseAll] = [](test::ScriptedAccessPort& p, auto&) {
    p.dhcsr_timeouts = 2;
    p.dhcsr_faults = 1;
    return Outcome::Returns(0);
  };
  runner->EraseAll();
  EXPECT_TRUE(Logged("ERROR [FlashMemory] target.get_state probe timeout"));
  EXPECT_TRUE(Logged("ERROR [FlashMemory] target.get_state probe fault"));
}

TEST_F(FlashRunnerTest, ChipEraseWithoutRoutineIsRefusedBeforeAnythingIsSent) {
  // With no EraseAll routine the call is refused even before Init, and nothing is sent; the
  // message says chip erase is not supported.
  algo_.PcEraseAll = 0xFFFFFFFF;
  auto runner = Runner();
  EXPECT_THROW(
      {
        try {
          runner->EraseAll();
        } catch (const NotSupportedError& failure) {
          EXPECT_STREQ(failure.what(), "不支持整片擦除");
          throw;
        }
      },
      NotSupportedError);
  EXPECT_TRUE(Port().traffic.empty());
  EXPECT_TRUE(Port().calls.empty());
}

TEST_F(FlashRunnerTest, EraseChipUsesTheChipEraseRoutineOrEverySector) {
  {
    auto runner = Runner();
    runner->Init(FlashOperations::ERASE);
    // With an EraseAll routine, EraseChip makes one EraseAll call.
    runner->EraseChip();
    EXPECT_THAT(CalledRoutines(), ElementsAre("Init", "EraseAll"));
  }
  Port().calls.clear();
  // Without that routine, EraseChip erases every sector of the region in order, kFlashSize /
  // kSector calls each writing only pc, r0, lr and xpsr, and the flash then reads back as 0xFF.
  algo_.PcEraseAll = 0xFFFFFFFF;
  auto runner = Runner();
  runner->Init(FlashOperations::ERASE);
  runner->EraseChip();
  const auto sectors = CallsTo(kEraseSector);
  ASSERT_EQ(sectors.size(), kFlashSize / kSector);
  for (size_t i = 0; i < sectors.size(); ++i) {
    EXPECT_EQ(sectors[i].R(0), kFlash + i * kSector);
    EXPECT_EQ(sectors[i].written, (std::set<std::string>{"pc", "r0", "lr", "xpsr"}));
  }
  EXPECT_EQ(Port().Bytes(kFlash, 4), std::vector<uint8_t>(4, 0xFF));
}

TEST_F(FlashRunnerTest, EraseChipWithoutFlashRegionSendsNothing) {
  // With no flash region, EraseChip throws ArgumentError with the region-not-found text before any
  // traffic.
  auto runner = Runner(false);
  try {
    runner->EraseChip();
    FAIL() << "no failure";
  } catch (const ArgumentError& failure) {
    EXPECT_STREQ(failure.what(), "未找到flash区域");
  }
  EXPECT_TRUE(Port().traffic.empty());
}

// Every sector that the range touches is erased, counted from the sector that holds its start.
TEST_F(FlashRunnerTest, EraseSectorsCoversEverySectorTheRangeTouches) {
  // Length 0 or -5 erases nothing; kSector bytes from kFlash stay in one sector and one byte more
  // reaches the next; a start at +0x800 or +0xFFF counts from the sector holding it, so a short
  // range across a boundary still erases both.
  const std::vector<EraseCase> cases = {
      {kFlash, 0, {}},
      {kFlash, -5, {}},
      {kFlash, 1, {kFlash}},
      {kFlash, kSector, {kFlash}},
      {kFlash, kSector + 1, {kFlash, kFlash + kSector}},
      {kFlash + 0x800, kSector, {kFlash, kFlash + kSector}},
      {kFlash + 0xFFF, 2, {kFlash, kFlash + kSector}},
      {kFlash + 0x1800, 0x100, {kFlash + kSector}},
  };
  ExpectSectorsErased(cases);
}

// An algorithm with 16, 64 and 128 KiB sectors: each sector the range touches is erased once.
TEST_F(FlashRunnerTest, EraseSectorsFollowsTheAlgorithmsOwnSectorTable) {
  // Sector runs: 16 KiB sectors from kFlash, 64 KiB from +0x10000 and 128 KiB from +0x20000, each
  // run lasting until the next one starts.
  algo_.SectorRuns = {{kFlash, 0x4000}, {kFlash + 0x10000, 0x10000}, {kFlash + 0x20000, 0x20000}};
  // +0x5000 with 0x4000 bytes spans 0x5000 to 0x8FFF, two 16 KiB sectors; +0x1FFFF with 2 bytes
  // crosses from the 64 KiB sector into the 128 KiB one; +0x30000 lies inside the 128 KiB sector
  // that starts at +0x20000.
  const std::vector<EraseCase> cases = {
      {kFlash, 0x20, {kFlash}},
      {kFlash + 0x5000, 0x4000, {kFlash + 0x4000, kFlash + 0x8000}},
      {kFlash,
       0x30000,
       {kFlash, kFlash + 0x4000, kFlash + 0x8000, kFlash + 0xC000, kFlash + 0x10000,
        kFlash + 0x20000}},
      {kFlash + 0x1FFFF, 2, {kFlash + 0x10000, kFlash + 0x20000}},
      {kFlash + 0x30000, 0x10000, {kFlash + 0x20000}},
      // Outside the table the region's sector size still applies.
      {kFlash - 0x1000, 0x1000, {kFlash - 0x1000}},
  };
  ExpectSectorsErased(cases);
}

TEST_F(FlashRunnerTest, ASectorSizeOfZeroIsAClearFailure) {
  auto runner = Runner();
  runner->Init(FlashOperations::ERASE);
  // A region built without setting a sector size has a sector size of 0; EraseSectors refuses it
  // with a message naming the region, and no EraseSector call follows Init.
  FlashRegion region;
  region.Name = "flash";
  region.Start = kFlash;
  region.Length = kFlashSize;
  EXPECT_EQ(Failure([&] { runner->EraseSectors(region, kFlash, 16); }),
            "flash region flash has a sector size of 0; the sectors to erase cannot be found");
  EXPECT_THAT(CalledRoutines(), ElementsAre("Init"));
}

TEST_F(FlashRunnerTest, ConstructionNeedsAFlashAlgorithm) {
  // A target whose flash algorithm is nullptr cannot build a FlashMemory; the constructor throws
  // ArgumentError.
  auto bare = std::make_shared<CommonTarget>("BARE", MemoryMap({}), nullptr);
  EXPECT_THROW(FlashMemory(Core(), bare), ArgumentError);
}

}  // namespace
}  // namespace ostrella
