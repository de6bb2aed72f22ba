/*
 * Tests FlashMemory::Program end to end against the scripted access port of RunnerFixture. Each
 * case prepares a runner, programs a byte pattern, and then checks the routine calls, the bytes
 * left in simulated flash, the word reads of the verify, the progress reports and the log lines.
 * Program checks the algorithm geometry and the flash range before it erases anything, writes page
 * by page through ProgramPage, and then reads back and compares. Progress runs as two bars: data
 * bytes while programming, and percent while verifying. Port behaviour such as routines and read
 * limits is set before Program runs, and Prepared clears the port's record so that only Program's
 * own traffic is checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/Flash/FlashMemory.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"
#include "tests/Flash/RunnerFixture.h"

namespace ostrella {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using Report = test::RunnerFixture::Report;
// Short names for the progress event kinds, so the expected Report lists below stay readable; each
// Report compares event, done and total.
constexpr auto Start = ProgressEvents::Start;
constexpr auto Update = ProgressEvents::Update;
constexpr auto Complete = ProgressEvents::Complete;
constexpr auto Error = ProgressEvents::Error;

// Byte i is (i*7+3) mod 256, so i = 0, 1, 2 give 3, 10, 17; because 7 is odd, any 256 consecutive
// bytes differ, which lets a shifted or misplaced page show up in a byte compare.
std::vector<uint8_t> Pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

class FlashProgramTest : public test::RunnerFixture {
 protected:
  // Returns a runner already initialised for PROGRAM, then empties the port's call and traffic
  // records so each test asserts only on what Program sends; otherwise the Init reset and image
  // load would lead every list.
  std::unique_ptr<FlashMemory> Prepared() {
    auto runner = Runner();
    runner->Init(FlashOperations::PROGRAM);
    Port().calls.clear();
    Port().traffic.clear();
    return runner;
  }

  // Keeps only the block-read entries of the port traffic (rfind at position 0 is a starts-with
  // test); these are the verify's read-backs, one per chunk, with the word count after the x.
  std::vector<std::string> BlockReads() {
    std::vector<std::string> reads;
    for (const auto& entry : Port().traffic) {
      if (entry.rfind("RB32", 0) == 0) reads.push_back(entry);
    }
    return reads;
  }
};

// 1,500 bytes, pages of 1,024, program unit 8: two pages, the second 476 bytes sent as 480.
TEST_F(FlashProgramTest, ProgramsPageByPageAndVerifiesChunkByChunk) {
  auto runner = Prepared();
  const auto data = Pattern(1500);

  runner->Program(data, kFlash, FlashEraseModes::SECTOR);

  const auto pages = CallsTo(kProgramPage);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].R(0), kFlash);
  EXPECT_EQ(pages[0].R(1), 1024u);
  // R2 is the RAM buffer the page was copied into, the same kData address for each page.
  EXPECT_EQ(pages[0].R(2), kData);
  EXPECT_EQ(pages[1].R(0), kFlash + 1024);
  EXPECT_EQ(pages[1].R(1), 480u);
  // Bytes 1500 to 1503 are the padding sent with the 480-byte call; byte 1504 lies past it and
  // keeps the erased 0xFF.
  EXPECT_EQ(Port().Bytes(kFlash + 1500, 4), std::vector<uint8_t>(4, 0x00)) << "padding is 0x00";
  EXPECT_EQ(Port().Byte(kFlash + 1504), 0xFF);
  EXPECT_EQ(Port().Bytes(kFlash, 1500), data);
  // 1500 bytes from kFlash lie in one sector, so SECTOR mode makes a single EraseSector call.
  EXPECT_THAT(CallsTo(kEraseSector), ::testing::SizeIs(1));
  // The verify reads each page's data back in 32-bit words, 256 words for the first 1,024 bytes
  // and 119 for the last 476, so the padding is never compared.
  EXPECT_THAT(BlockReads(), ElementsAre("RB32 08000000 x256", "RB32 08000400 x119"));
  // The first bar counts data bytes (1024 after page 1, 1500 after page 2, never the padded 1504);
  // the second is the verify in percent of bytes compared, where 1024 of 1500 truncates to 68.
  EXPECT_THAT(reports_, ElementsAre(Report{Start, 0, 1500}, Report{Update, 1024, 1500},
                                    Report{Update, 1500, 1500}, Report{Complete, 1500, 1500},
                                    Report{Start, 0, 100}, Report{Update, 68, 100},
                                    Report{Update, 100, 100}, Report{Complete, 100, 100}));
  // Log lines in order: the start with length, address and erase mode; the flash region found; the
  // sector erase; page size and page count; verify start; verify success.
  EXPECT_THAT(lines_,
              ElementsAre("Program方法开始: 数据长度=1500, 地址=0x08000000, 擦除模式=SECTOR",
                          "找到Flash区域: 起始地址=0x08000000, 大小=262144",
                          "开始扇区擦除: 起始地址=0x08000000, 长度=1500",
                          "开始编程: 页大小=1024, 总页数=2", "开始校验数据...", "数据校验成功"));
  // Debug lines go to the logger rather than to lines_, and show the second page at 0x08000400
  // sent with its padded length 480 and a result of 0.
  EXPECT_TRUE(Logged("DEBUG [FlashMemory] 编程第2/2页，地址=0x08000400"));
  EXPECT_TRUE(Logged("DEBUG [FlashMemory] ProgramPage开始: 地址=0x08000400, 数据长度=480"));
  EXPECT_TRUE(Logged("DEBUG [FlashMemory] 数据已写入RAM地址: 0x20002000"));
  EXPECT_TRUE(Logged("DEBUG [FlashMemory] ProgramPage完成: 结果=0"));
}

TEST_F(FlashProgramTest, ALastPageIsPaddedToTheProgramUnitWithZeros) {
  // With a 2-byte program unit, 1027 bytes give a full page plus 3 bytes rounded up to 4, so one
  // zero byte follows the data while progress still reads 1027 rather than 1028.
  algo_.MinProgramLength = 2;
  auto runner = Prepared();
  const auto data = Pattern(1027);
  runner->Program(data, kFlash, FlashEraseModes::SECTOR);
  const auto pages = CallsTo(kProgramPage);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].R(1), 4u);
  EXPECT_EQ(Port().Byte(kFlash + 1027), 0x00);
  EXPECT_THAT(reports_[2], (Report{Update, 1027, 1027}));
}

TEST_F(FlashProgramTest, AMismatchIsReportedAtItsAddressAndEndsWithAnError) {
  auto runner = Prepared();
  const auto data = Pattern(1500);
  // Replacement ProgramPage copies R1 bytes from the RAM buffer at R2 into flash at R0, and for
  // the second page overwrites byte 1028 (0x08000404) with 0xEE, so only the second verify chunk
  // differs.
  Port().routines[kProgramPage] = [](test::ScriptedAccessPort& p, const Call& call) {
    p.SetBytes(call.R(0), p.Bytes(call.R(2), call.R(1)));
    if (call.R(0) == kFlash + 1024) p.SetByte(kFlash + 1028, 0xEE);
    return Outcome::Returns(0);
  };

  try {
    runner->Program(data, kFlash, FlashEraseModes::SECTOR);
    FAIL() << "no failure";
  } catch (const Exception& failure) {
    EXPECT_EQ(failure.Message(), "数据校验失败，地址 0x08000404 处数据不匹配");
  }
  // The expected byte is printed as two upper-case hex digits, matching the mismatch line's
  // format.
  const std::string expected = HexUpper(data[1028], 2);
  EXPECT_THAT(lines_,
              ::testing::IsSupersetOf(
                  {"数据不匹配 地址: 0x08000404, 期望值: 0x" + expected + ", 实际值: 0xEE",
                   std::string("校验过程出错: 数据校验失败，地址 0x08000404 处数据不匹配")}));
  // The error line is logged last, after the mismatch line that carries the expected and actual
  // values.
  EXPECT_EQ(lines_.back(), "校验过程出错: 数据校验失败，地址 0x08000404 处数据不匹配");
  // The first chunk passed and moved the verify bar to 68; the error report keeps that value
  // instead of advancing.
  EXPECT_EQ(reports_.back(), (Report{Error, 68, 100}));
  EXPECT_EQ(reports_[reports_.size() - 2], (Report{Update, 68, 100}));
}

TEST_F(FlashProgramTest, AShortReadBackFailsTheVerify) {
  auto runner = Prepared();
  // The port returns at most 200 words for any block read, so the first 256-word read-back stops
  // after 800 bytes, and the failure names 0x08000000 + 200*4 = 0x08000320 as the first address
  // not read back.
  Port().block_read_limit = 200;
  try {
    runner->Program(Pattern(1500), kFlash, FlashEraseModes::SECTOR);
    FAIL() << "no failure";
  } catch (const Exception& failure) {
    EXPECT_THAT(failure.Message(), StartsWith("数据校验失败，地址 0x08000320 起的数据未能读回"));
  }
  EXPECT_THAT(lines_.back(), StartsWith("校验过程出错: 数据校验失败，地址 0x08000320"));
  // No chunk completed, so the error is reported at 0 percent and no second block read is
  // attempted.
  EXPECT_EQ(reports_.back(), (Report{Error, 0, 100}));
  EXPECT_THAT(BlockReads(), ElementsAre("RB32 08000000 x256"));
}

TEST_F(FlashProgramTest, EmptyDataProgramsAndErasesNothingAndVerifiesAtOnce) {
  auto runner = Prepared();
  // Empty data at an address inside a sector: no routine call reaches the port, neither erase nor
  // ProgramPage.
  runner->Program({}, kFlash + 0x800, FlashEraseModes::SECTOR);
  EXPECT_TRUE(Port().calls.empty());
  // Nothing to compare is a whole verify: its bar ends full.
  EXPECT_THAT(reports_, ElementsAre(Report{Start, 0, 0}, Report{Complete, 0, 0},
                                    Report{Start, 0, 100}, Report{Complete, 100, 100}));
  EXPECT_EQ(lines_.back(), "数据校验成功");
  // Even with nothing to program, the page-size line is written with a page count of 0.
  EXPECT_EQ(lines_[3], "开始编程: 页大小=1024, 总页数=0");
}

// Pages that lie past the data, or a page size of 0 or less, give empty pages: nothing is
// taken from outside the data and the bytes done stay within it.
TEST_F(FlashProgramTest, PagesPastTheDataAreEmpty) {
  // Each case drives ProgramNoneDoubleBuffer with its own page count and size instead of the
  // algorithm's, and lists the ProgramPage lengths and progress reports it expects.
  struct Case {
    const char* name;
    int32_t page_count;
    int32_t page_size;
    std::vector<uint32_t> lengths;  // of each ProgramPage call
    std::vector<Report> reports;
  };
  // 100 bytes in pages of 64: page 1 takes 64, page 2 takes the 36 left padded up to 40 by the
  // 8-byte unit, and page 3 starts past the data and is sent with length 0; progress stops at 100
  // but is still reported for the empty page.
  const Case cases[] = {
      {"three pages of 64 for 100 bytes",
       3,
       64,
       {64, 40, 0},
       {{Start, 0, 100},
        {Update, 64, 100},
        {Update, 100, 100},
        {Update, 100, 100},
        {Complete, 100, 100}}},
      {"a negative page size",
       2,
       -64,
       {0, 0},
       {{Start, 0, 100}, {Update, 0, 100}, {Update, 0, 100}, {Complete, 0, 100}}},
  };
  const auto data = Pattern(100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = Prepared();
    reports_.clear();
    // A fresh runner and cleared reports for each case, so the lists compare only this call.
    runner->ProgramNoneDoubleBuffer(data, kFlash, c.page_count, c.page_size);
    std::vector<uint32_t> lengths;
    // R1 of each ProgramPage call is the length sent.
    for (const auto& call : CallsTo(kProgramPage)) lengths.push_back(call.R(1));
    EXPECT_EQ(lengths, c.lengths);
    EXPECT_THAT(reports_, ElementsAreArray(c.reports));
  }
}

TEST_F(FlashProgramTest, WithoutCallbacksTheSameWorkIsDone) {
  auto runner = Prepared();
  // With both callbacks null, Program must skip progress and logging yet still write every byte.
  runner->ProgressCallback = nullptr;
  runner->AppendLog = nullptr;
  const auto data = Pattern(3000);
  runner->Program(data, kFlash + 0x100, FlashEraseModes::SECTOR);
  EXPECT_EQ(Port().Bytes(kFlash + 0x100, data.size()), data);
  // 3000 bytes in pages of 1024 take three calls: 1024, 1024 and 952.
  EXPECT_EQ(CallsTo(kProgramPage).size(), 3u);
}

// Data that starts inside a sector: the sector holding its start is erased too, so the old
// contents there cannot spoil the program and the verify.
TEST_F(FlashProgramTest, DataStartingInsideASectorIsProgrammedIntoErasedFlash) {
  auto runner = Prepared();
  const auto data = Pattern(0x1000);
  runner->Program(data, kFlash + 0x800, FlashEraseModes::SECTOR);
  std::vector<uint32_t> erased;
  // R0 of each EraseSector call is the sector address; the data, 0x800 to 0x17FF past kFlash,
  // touches the sector holding its start and the next one.
  for (const auto& call : CallsTo(kEraseSector)) erased.push_back(call.R(0));
  EXPECT_THAT(erased, ElementsAre(kFlash, kFlash + kSector));
  EXPECT_EQ(Port().Bytes(kFlash + 0x800, data.size()), data);
}

// The algorithm programs whole units (8 bytes here) from the address it gets: a start inside a
// unit goes down to the unit's start with the bytes in front left erased, and the verify reads
// the words around the data.
TEST_F(FlashProgramTest, AStartInsideAProgramUnitIsProgrammedFromTheUnitsStart) {
  auto runner = Prepared();
  const auto data = Pattern(13);
  // 13 bytes at 0x803 end at 0x80F; aligned down to 0x800, the call covers 3 + 13 = 16 bytes,
  // already a multiple of the 8-byte unit.
  runner->Program(data, kFlash + 0x803, FlashEraseModes::SECTOR);
  const auto pages = CallsTo(kProgramPage);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].R(0), kFlash + 0x800);
  EXPECT_EQ(pages[0].R(1), 16u);
  // The three bytes in front of the data are not padded with zeros but left at the erased 0xFF.
  EXPECT_EQ(Port().Bytes(kFlash + 0x800, 3), std::vector<uint8_t>(3, 0xFF));
  EXPECT_EQ(Port().Bytes(kFlash + 0x803, data.size()), data);
  // The read-back covers whole words from 0x800: 4 words, the 16 bytes of the call.
  EXPECT_THAT(BlockReads(), ElementsAre("RB32 08000800 x4"));
  EXPECT_EQ(lines_.back(), "数据校验成功");
}

// Data past the flash is refused before anything is erased, naming both ranges.
TEST_F(FlashProgramTest, DataOutsideTheFlashRegionIsRefusedBeforeErasing) {
  // Each case pairs an address and length with the exact refusal text; the data range and the
  // region are both shown with inclusive ends, for example 0x0803FFF0 + 0x20 - 1 = 0x0804000F.
  const struct {
    uint32_t address;
    size_t length;
    const char* text;
  } cases[] = {
      {kFlash + kFlashSize - 0x10, 0x20,
       "数据 0x0803FFF0-0x0804000F 超出Flash区域 flash (0x08000000-0x0803FFFF)，未擦除任何数据"},
      {kFlash - 4, 8,
       "数据 0x07FFFFFC-0x08000003 超出Flash区域 flash (0x08000000-0x0803FFFF)，未擦除任何数据"},
      {0x20000000, 4,
       "数据 0x20000000-0x20000003 超出Flash区域 flash (0x08000000-0x0803FFFF)，未擦除任何数据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto runner = Prepared();
    lines_.clear();
    try {
      runner->Program(Pattern(c.length), c.address, FlashEraseModes::SECTOR);
      ADD_FAILURE() << "no failure";
    } catch (const Exception& failure) {
      EXPECT_EQ(failure.Message(), c.text);
    }
    // The refusal comes before any routine call, with only two log lines written.
    EXPECT_TRUE(Port().calls.empty());
    EXPECT_EQ(lines_.size(), 2u);
  }
  // A range ending exactly on the region's last byte is accepted and programs through to a
  // successful verify.
  auto runner = Prepared();
  runner->Program(Pattern(0x10), kFlash + kFlashSize - 0x10, FlashEraseModes::SECTOR);
  EXPECT_EQ(lines_.back(), "数据校验成功") << "the last bytes of the region are inside it";
}

TEST_F(FlashProgramTest, ChipModeUsesTheChipEraseRoutineWhenThereIsOne) {
  {
    auto runner = Prepared();
    // CHIP mode with an EraseAll routine erases once with it and touches no sector; lines_[2]
    // holds the chip-erase line where SECTOR mode logs its sector erase.
    runner->Program(Pattern(100), kFlash, FlashEraseModes::CHIP);
    EXPECT_THAT(CallsTo(kEraseAll), ::testing::SizeIs(1));
    EXPECT_TRUE(CallsTo(kEraseSector).empty());
    EXPECT_EQ(lines_[2], "开始整片擦除");
  }
  // PcEraseAll of 0 means there is no chip-erase routine; CHIP mode then erases only the sectors
  // the 5000 bytes touch, here two.
  algo_.PcEraseAll = 0;
  Port().calls.clear();
  auto runner = Prepared();
  runner->Program(Pattern(5000), kFlash, FlashEraseModes::CHIP);
  EXPECT_TRUE(CallsTo(kEraseAll).empty());
  EXPECT_EQ(CallsTo(kEraseSector).size(), 2u);
}

TEST_F(FlashProgramTest, MassModeIsNotSupported) {
  auto runner = Prepared();
  // MASS erase mode is refused with NotSupportedError after two log lines and before any routine
  // call.
  EXPECT_THROW(runner->Program(Pattern(100), kFlash, FlashEraseModes::MASS), NotSupportedError);
  EXPECT_EQ(lines_.size(), 2u);
  EXPECT_TRUE(Port().calls.empty());
}

TEST_F(FlashProgramTest, WithoutFlashRegionNothingIsSent) {
  // Runner(false) gives a target with no flash region; Program throws ArgumentError after one log
  // line and with no port traffic at all.
  auto runner = Runner(false);
  EXPECT_THROW(runner->Program(Pattern(100), kFlash, FlashEraseModes::SECTOR), ArgumentError);
  EXPECT_TRUE(Port().traffic.empty());
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(FlashProgramTest, APageFailureReportsTheBytesDoneAndPassesOn) {
  auto runner = Prepared();
  // The first page at kFlash succeeds and every later page returns 1, so Program fails on page 2
  // with that code.
  Port().routines[kProgramPage] = [](auto&, const Call& call) {
    return Outcome::Returns(call.R(0) == kFlash ? 0 : 1);
  };
  try {
    runner->Program(Pattern(1500), kFlash, FlashEraseModes::SECTOR);
    FAIL() << "no failure";
  } catch (const Exception& failure) {
    EXPECT_EQ(failure.Message(), "flash program failure, code = 1");
  }
  // Progress ends at the 1024 bytes finished before the failing page, and the verify never runs.
  EXPECT_EQ(reports_.back(), (Report{Error, 1024, 1500}));
  EXPECT_TRUE(BlockReads().empty());
}

// Page sizes and program units that would divide by zero or pad past the data buffer are
// refused before anything is erased.
TEST_F(FlashProgramTest, UnusableAlgorithmGeometryIsRefusedBeforeErasing) {
  struct Case {
    uint32_t page;
    uint32_t unit;
    const char* text;
  };
  // A page of 0, a program unit of 0, and a page of 1000 that 16 does not divide (1000 = 62*16 +
  // 8); each is an ArgumentError naming the target's algorithm.
  const Case cases[] = {
      {0, 8, "flash algorithm of TESTCHIP has a page size of 0"},
      {1024, 0, "flash algorithm of TESTCHIP has a minimum program length of 0"},
      {1000, 16,
       "flash algorithm of TESTCHIP has a page size of 1000, not a multiple of its minimum "
       "program length 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    algo_.PageSize = c.page;
    algo_.MinProgramLength = c.unit;
    auto runner = Prepared();
    try {
      runner->Program(Pattern(100), kFlash, FlashEraseModes::SECTOR);
      ADD_FAILURE() << "no failure";
    } catch (const ArgumentError& failure) {
      EXPECT_EQ(failure.Message(), c.text);
    }
    // No routine is called, so the geometry check runs before any erase.
    EXPECT_TRUE(Port().calls.empty());
  }
}

}  // namespace
}  // namespace ostrella
