#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Flash/FlashMemory.h"
#include "core/Targets/Packs/FlashAlgoExtracter.h"
#include "core/Utils/Exceptions.h"
#include "tests/Flash/RunnerFixture.h"
#include "tests/Targets/Packs/TestElfWriter.h"

namespace ostrella {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using PageCall = std::pair<uint32_t, uint32_t>;  // ProgramPage's address and byte count

constexpr char kFillingLine[] = "整页编程";
constexpr uint32_t kStm32 = 0x08000000;
constexpr uint32_t kEfr32 = 0x00000000;

std::vector<uint8_t> Pattern(size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

// What the flash held before the download: every byte differs from its neighbours and from
// both 0x00 and 0xFF, so a byte erased or overwritten where it should not be shows.
uint8_t OldByte(uint32_t address) { return static_cast<uint8_t>(0x11 + address % 0xDD); }

// A chip of the test's page and sector sizes whose flash behaves like flash: erasing a sector
// makes it 0xFF, and programming only works in a sector erased since the download began, so
// every programmed byte outside one is recorded as a fault.
class EraseCoverageTest : public test::RunnerFixture {
 protected:
  static constexpr uint32_t kOldFirmware = 0x10000;

  struct Geometry {
    const char* name;
    uint32_t flash;
    uint32_t page;
    uint32_t sector;
    uint32_t size = kFlashSize;
  };

  // The old firmware fills the first and the last kOldFirmware bytes of the flash.
  void Use(const Geometry& geometry) {
    flash_start_ = geometry.flash;
    flash_size_ = geometry.size;
    sector_ = geometry.sector;
    algo_.PageSize = geometry.page;
    algo_.MinProgramLength = geometry.page;  // as an FLM has it
    algo_.SectorSize = geometry.sector;
    auto& port = Port();
    port.routines[kEraseSector] = [this](test::ScriptedAccessPort& p, const Call& call) {
      erased_.insert(call.R(0));
      p.Fill(call.R(0), sector_, 0xFF);
      return Outcome::Returns(0);
    };
    port.routines[kProgramPage] = [this](test::ScriptedAccessPort& p, const Call& call) {
      for (uint32_t i = 0; i < call.R(1); ++i) {
        const uint32_t address = call.R(0) + i;
        const uint32_t sector = address - (address - flash_start_) % sector_;
        if (!erased_.contains(sector)) unerased_writes_.push_back(address);
      }
      p.SetBytes(call.R(0), p.Bytes(call.R(2), call.R(1)));
      return Outcome::Returns(0);
    };
    for (uint32_t offset = 0; offset < kOldFirmware; ++offset) {
      for (const uint32_t address :
           {flash_start_ + offset, flash_start_ + flash_size_ - kOldFirmware + offset}) {
        port.SetByte(address, OldByte(address));
      }
    }
  }

  std::unique_ptr<FlashMemory> Prepared() {
    auto runner = Runner();
    runner->Init(FlashOperations::PROGRAM);
    Port().calls.clear();
    return runner;
  }

  std::vector<uint32_t> SectorsErased() {
    std::vector<uint32_t> sectors;
    for (const auto& call : CallsTo(kEraseSector)) sectors.push_back(call.R(0));
    return sectors;
  }

  std::vector<PageCall> PagesProgrammed() {
    std::vector<PageCall> pages;
    for (const auto& call : CallsTo(kProgramPage)) pages.emplace_back(call.R(0), call.R(1));
    return pages;
  }

  std::vector<std::string> FillingLines() {
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.starts_with(kFillingLine)) found.push_back(line);
    }
    return found;
  }

  // One download of a table's case: what it must erase, program and log.
  struct Case {
    const char* name;
    Geometry geometry;
    uint32_t offset;  // of the data from the flash's start
    uint32_t length;
    std::vector<uint32_t> sectors;  // offsets of the sectors erased
    std::vector<PageCall> pages;    // offsets and lengths of the pages programmed
    uint32_t zeros_end;             // offset where the page's 0x00 filling ends
    const char* line;               // the line on the widened erase, or none
  };
  struct Programmed {
    std::vector<uint8_t> data;
    std::vector<uint32_t> sectors;  // flash addresses of the sectors erased
  };
  // Programs the case's data on a fresh runner and checks the erase and page calls, the
  // widened-erase line and the verify.
  Programmed ProgramAndCheckCalls(const Case& c) {
    Use(c.geometry);
    auto runner = Prepared();
    lines_.clear();
    erased_.clear();
    unerased_writes_.clear();
    const uint32_t flash = c.geometry.flash;
    Programmed done{.data = Pattern(c.length), .sectors = {}};

    runner->Program(done.data, flash + c.offset, FlashEraseModes::SECTOR);

    EXPECT_THAT(unerased_writes_, IsEmpty());
    for (const uint32_t offset : c.sectors) done.sectors.push_back(flash + offset);
    EXPECT_EQ(SectorsErased(), done.sectors);
    std::vector<PageCall> pages;
    for (const auto& [offset, length] : c.pages) pages.emplace_back(flash + offset, length);
    EXPECT_EQ(PagesProgrammed(), pages);
    if (c.line) {
      EXPECT_THAT(FillingLines(), ElementsAreArray({std::string(c.line)}));
    } else {
      EXPECT_THAT(FillingLines(), IsEmpty());
    }
    EXPECT_EQ(lines_.back(), "数据校验成功");
    return done;
  }

  // Byte by byte over the offsets [from, to) of the flash after `data` went to `data_offset`:
  // the data where it goes, 0x00 filling up to `zeros_end`, the erased value in every other
  // byte of the `sectors` erased (flash addresses), and the old contents elsewhere.
  void ExpectFlashHolds(uint32_t from, uint32_t to, uint32_t data_offset,
                        const std::vector<uint8_t>& data, uint32_t zeros_end,
                        const std::vector<uint32_t>& sectors) {
    const auto data_end = data_offset + static_cast<uint32_t>(data.size());
    uint32_t wrong = 0;
    std::optional<uint32_t> first_wrong;
    for (uint32_t offset = from; offset < to; ++offset) {
      const uint32_t address = flash_start_ + offset;
      const uint32_t sector = address - offset % sector_;
      uint8_t expected = OldByte(address);
      if (offset >= data_offset && offset < data_end) {
        expected = data[offset - data_offset];
      } else if (offset >= data_end && offset < zeros_end) {
        expected = 0x00;
      } else if (std::find(sectors.begin(), sectors.end(), sector) != sectors.end()) {
        expected = 0xFF;
      }
      if (Port().Byte(address) != expected) {
        ++wrong;
        if (!first_wrong) first_wrong = offset;
      }
    }
    EXPECT_EQ(wrong, 0u) << "first at offset 0x" << std::hex << first_wrong.value_or(0);
  }

  uint32_t sector_ = kSector;
  std::set<uint32_t> erased_;
  std::vector<uint32_t> unerased_writes_;
};

// Pages larger than sectors, as real packs have them: every byte programmed lies in a sector
// erased first; the filling of a page is erased value where the data does not reach a sector
// and 0x00 inside the data's own last sector; a sector no page touches keeps its contents.
TEST_F(EraseCoverageTest, PagesLargerThanSectorsAreProgrammedOnlyIntoErasedSectors) {
  const Geometry page8k{"page 8 KiB, sectors 4 KiB", kStm32, 0x2000, 0x1000};
  const Geometry stm32l0{"page 1 KiB, sectors 128 B", kStm32, 0x400, 0x80};
  const Geometry efr32{"page 12 KiB, sectors 8 KiB", kEfr32, 0x3000, 0x2000};
  // 0x08000000 is no multiple of 12 KiB: pages are counted from the flash's start.
  const Geometry page12k{"page 12 KiB, sectors 8 KiB, flash at 0x08000000", kStm32, 0x3000, 0x2000};
  const Case cases[] = {
      {"an unaligned start takes the sector in front of the data's",
       page8k,
       0x1010,
       0x10,
       {0x0000, 0x1000},
       {{0x0000, 0x2000}},
       0x2000,
       "整页编程（每页 8192 字节）超出数据所在的扇区，另擦除 0x08000000-0x08000FFF，"
       "其中原有数据不保留"},
      {"a short image's page reaches into the next sector",
       page8k,
       0x0000,
       0x10,
       {0x0000, 0x1000},
       {{0x0000, 0x2000}},
       0x1000,
       "整页编程（每页 8192 字节）超出数据所在的扇区，另擦除 0x08001000-0x08001FFF，"
       "其中原有数据不保留"},
      {"an image ending mid-page",
       page8k,
       0x0000,
       0x2800,
       {0x0000, 0x1000, 0x2000, 0x3000},
       {{0x0000, 0x2000}, {0x2000, 0x2000}},
       0x3000,
       "整页编程（每页 8192 字节）超出数据所在的扇区，另擦除 0x08003000-0x08003FFF，"
       "其中原有数据不保留"},
      {"whole pages need nothing beyond the data's sectors",
       page8k,
       0x2000,
       0x2000,
       {0x2000, 0x3000},
       {{0x2000, 0x2000}},
       0x4000,
       nullptr},
      {"sectors in front and behind in one line",
       stm32l0,
       0x04A0,
       0x02C0,
       {0x0400, 0x0480, 0x0500, 0x0580, 0x0600, 0x0680, 0x0700, 0x0780},
       {{0x0400, 0x0400}},
       0x0780,
       "整页编程（每页 1024 字节）超出数据所在的扇区，另擦除 0x08000400-0x0800047F、"
       "0x08000780-0x080007FF，其中原有数据不保留"},
      {"an image ending mid-page over several pages",
       stm32l0,
       0x0100,
       0x0A10,
       {0x0000, 0x0080, 0x0100, 0x0180, 0x0200, 0x0280, 0x0300, 0x0380,
        0x0400, 0x0480, 0x0500, 0x0580, 0x0600, 0x0680, 0x0700, 0x0780,
        0x0800, 0x0880, 0x0900, 0x0980, 0x0A00, 0x0A80, 0x0B00, 0x0B80},
       {{0x0000, 0x0400}, {0x0400, 0x0400}, {0x0800, 0x0400}},
       0x0B80,
       "整页编程（每页 1024 字节）超出数据所在的扇区，另擦除 0x08000000-0x080000FF、"
       "0x08000B80-0x08000BFF，其中原有数据不保留"},
      {"a page that starts inside a sector and runs into the next",
       efr32,
       0x3000,
       0x10,
       {0x2000, 0x4000},
       {{0x3000, 0x3000}},
       0x4000,
       "整页编程（每页 12288 字节）超出数据所在的扇区，另擦除 0x00004000-0x00005FFF，"
       "其中原有数据不保留"},
      {"the first page of a flash that starts off the page grid",
       page12k,
       0x0000,
       0x10,
       {0x0000, 0x2000},
       {{0x0000, 0x3000}},
       0x2000,
       "整页编程（每页 12288 字节）超出数据所在的扇区，另擦除 0x08002000-0x08003FFF，"
       "其中原有数据不保留"},
      {"an unaligned start goes down to its page as counted from the flash's start",
       page12k,
       0x3010,
       0x10,
       {0x2000, 0x4000},
       {{0x3000, 0x3000}},
       0x4000,
       "整页编程（每页 12288 字节）超出数据所在的扇区，另擦除 0x08004000-0x08005FFF，"
       "其中原有数据不保留"},
      {"an empty image at an unaligned address erases and programs nothing",
       page8k,
       0x0010,
       0,
       {},
       {},
       0x0010,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.geometry.name) + ": " + c.name);
    const Programmed done = ProgramAndCheckCalls(c);
    ExpectFlashHolds(0, kOldFirmware, c.offset, done.data, c.zeros_end, done.sectors);
  }
}

// Without a chip-erase routine the chip mode erases the same sectors as the sector mode, and
// says why it takes more than the data's.
TEST_F(EraseCoverageTest, ChipModeWithoutAChipEraseRoutineCoversTheFilledPagesToo) {
  Use({"page 8 KiB, sectors 4 KiB", kStm32, 0x2000, 0x1000});
  algo_.PcEraseAll = 0;
  auto runner = Prepared();
  runner->Program(Pattern(0x10), kStm32 + 0x1010, FlashEraseModes::CHIP);
  EXPECT_THAT(unerased_writes_, IsEmpty());
  EXPECT_EQ(SectorsErased(), (std::vector<uint32_t>{kStm32, kStm32 + 0x1000}));
  EXPECT_THAT(FillingLines(), ::testing::SizeIs(1));
  EXPECT_EQ(lines_.back(), "数据校验成功");
}

// Where a page fits in a sector, downloads go as they always have: the same erase and page
// calls, the same lines, no widened erase and 0x00 filling.
TEST_F(EraseCoverageTest, PagesWithinSectorsProgramAsBefore) {
  struct Case {
    const char* name;
    uint32_t page;
    uint32_t unit;
    std::vector<FlashSectorRun> runs;
    uint32_t offset;
    uint32_t length;
    std::vector<uint32_t> sectors;  // offsets
    std::vector<PageCall> pages;    // offsets and lengths
    const char* erase_line;
  };
  const Case cases[] = {
      {"built-in algorithm, unaligned start",
       0x400,
       8,
       {},
       0x0FFB,
       0x5DC,
       {0x0000, 0x1000},
       {{0x0FF8, 0x400}, {0x13F8, 0x1E0}},
       "开始扇区擦除: 起始地址=0x08000FF8, 长度=1503"},
      {"FLM pages of 1 KiB in sectors of 4 KiB, ending mid-page",
       0x400,
       0x400,
       {},
       0x2000,
       0x500,
       {0x2000},
       {{0x2000, 0x400}, {0x2400, 0x400}},
       "开始扇区擦除: 起始地址=0x08002000, 长度=1280"},
      {"FLM with 16 KiB then 64 KiB sectors, across the change",
       0x100,
       0x100,
       {{kStm32, 0x4000}, {kStm32 + 0x10000, 0x10000}},
       0xFF80,
       0x110,
       {0xC000, 0x10000},
       {{0xFF00, 0x100}, {0x10000, 0x100}},
       "开始扇区擦除: 起始地址=0x0800FF00, 长度=400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    algo_.PageSize = c.page;
    algo_.MinProgramLength = c.unit;
    algo_.SectorRuns = c.runs;
    auto runner = Prepared();
    lines_.clear();
    const auto data = Pattern(c.length);
    runner->Program(data, kStm32 + c.offset, FlashEraseModes::SECTOR);

    std::vector<uint32_t> sectors;
    for (const auto& call : CallsTo(kEraseSector)) sectors.push_back(call.R(0) - kStm32);
    EXPECT_EQ(sectors, c.sectors);
    std::vector<PageCall> pages;
    for (const auto& call : CallsTo(kProgramPage))
      pages.emplace_back(call.R(0) - kStm32, call.R(1));
    EXPECT_EQ(pages, c.pages);
    ASSERT_EQ(lines_.size(), 6u);
    EXPECT_EQ(lines_[2], c.erase_line);
    EXPECT_TRUE(lines_[3].starts_with("开始编程: 页大小="));
    EXPECT_EQ(lines_.back(), "数据校验成功");
    const auto& [last_page, last_length] = c.pages.back();
    const uint32_t data_end = c.offset + c.length;
    EXPECT_EQ(Port().Bytes(kStm32 + data_end, last_page + last_length - data_end),
              std::vector<uint8_t>(last_page + last_length - data_end, 0x00))
        << "the filling is 0x00";
  }
}

// Regions that are no whole number of pages, as on parts with 12 KiB pages over 8 KiB sectors.
class RegionEndTest : public EraseCoverageTest {
 protected:
  // Offsets [from, to) in steps of `step`.
  static std::vector<uint32_t> Steps(uint32_t from, uint32_t to, uint32_t step) {
    std::vector<uint32_t> offsets;
    for (uint32_t offset = from; offset < to; offset += step) offsets.push_back(offset);
    return offsets;
  }
  // The pages from `from` to the region's end `to`, the last one short.
  static std::vector<PageCall> PagesTo(uint32_t from, uint32_t to, uint32_t page) {
    std::vector<PageCall> pages;
    for (const uint32_t offset : Steps(from, to, page)) {
      pages.emplace_back(offset, std::min(page, to - offset));
    }
    return pages;
  }
};

// The last page is programmed short, ending at the region's end: every byte programmed lies in
// a sector erased first, nothing past the region is erased or programmed, and in front of an
// unaligned start and behind the data the filling and the erase go as in any other page.
TEST_F(RegionEndTest, TheLastPageIsProgrammedShortUpToTheRegionsEnd) {
  const Geometry efr32{"page 12 KiB, sectors 8 KiB, 512 KiB", kEfr32, 0x3000, 0x2000, 0x80000};
  const Geometry efr32_small{"page 12 KiB, sectors 8 KiB, 256 KiB", kEfr32, 0x3000, 0x2000};
  const Geometry stm32{"page 12 KiB, sectors 8 KiB, 512 KiB at 0x08000000", kStm32, 0x3000, 0x2000,
                       0x80000};
  const Geometry small_sectors{"page 12 KiB, sectors 4 KiB, 512 KiB", kEfr32, 0x3000, 0x1000,
                               0x80000};
  const Case cases[] = {
      {"a whole-region image", efr32, 0, 0x80000, Steps(0, 0x80000, 0x2000),
       PagesTo(0, 0x80000, 0x3000), 0x80000, nullptr},
      {"from a page's start to the region's last byte",
       efr32,
       0x7B000,
       0x5000,
       {0x7A000, 0x7C000, 0x7E000},
       {{0x7B000, 0x3000}, {0x7E000, 0x2000}},
       0x80000,
       nullptr},
      {"from inside the page before the last to the region's last byte",
       efr32,
       0x7C010,
       0x3FF0,
       {0x7A000, 0x7C000, 0x7E000},
       {{0x7B000, 0x3000}, {0x7E000, 0x2000}},
       0x80000,
       "整页编程（每页 12288 字节）超出数据所在的扇区，另擦除 0x0007A000-0x0007BFFF，"
       "其中原有数据不保留"},
      {"pages counted from a flash start off the page grid",
       stm32,
       0x7C010,
       0x3FF0,
       {0x7A000, 0x7C000, 0x7E000},
       {{0x7B000, 0x3000}, {0x7E000, 0x2000}},
       0x80000,
       "整页编程（每页 12288 字节）超出数据所在的扇区，另擦除 0x0807A000-0x0807BFFF，"
       "其中原有数据不保留"},
      {"from inside the last page to the region's last byte",
       efr32,
       0x7F010,
       0xFF0,
       {0x7E000},
       {{0x7E000, 0x2000}},
       0x80000,
       nullptr},
      {"a last page of 4 KiB",
       efr32_small,
       0x3FFF0,
       0x10,
       {0x3E000},
       {{0x3F000, 0x1000}},
       0x40000,
       nullptr},
      {"data ending short of the region's end",
       efr32,
       0x7E000,
       0x100,
       {0x7E000},
       {{0x7E000, 0x2000}},
       0x80000,
       nullptr},
      {"a short last page reaching past the data's sector",
       small_sectors,
       0x7E000,
       0x100,
       {0x7E000, 0x7F000},
       {{0x7E000, 0x2000}},
       0x7F000,
       "整页编程（每页 12288 字节）超出数据所在的扇区，另擦除 0x0007F000-0x0007FFFF，"
       "其中原有数据不保留"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.geometry.name) + ": " + c.name);
    const Programmed done = ProgramAndCheckCalls(c);
    const uint32_t size = c.geometry.size;
    ExpectFlashHolds(size - kOldFirmware, size, c.offset, done.data, c.zeros_end, done.sectors);
    if (c.length == size) {
      EXPECT_EQ(Port().Bytes(c.geometry.flash, size), done.data);
    }
  }
}

// Data that itself lies past the region is still refused before anything is erased.
TEST_F(RegionEndTest, DataPastTheRegionsEndIsRefusedBeforeErasing) {
  Use({"page 12 KiB, sectors 8 KiB, 512 KiB", kEfr32, 0x3000, 0x2000, 0x80000});
  const struct {
    uint32_t offset;
    uint32_t length;
    const char* failure;
  } cases[] = {
      {0x7F010, 0xFF1,
       "数据 0x0007F010-0x00080000 超出Flash区域 flash (0x00000000-0x0007FFFF)，未擦除任何数据"},
      {0x80000, 0x10,
       "数据 0x00080000-0x0008000F 超出Flash区域 flash (0x00000000-0x0007FFFF)，未擦除任何数据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.offset << " +" << c.length);
    auto runner = Prepared();
    lines_.clear();
    try {
      runner->Program(Pattern(c.length), kEfr32 + c.offset, FlashEraseModes::SECTOR);
      ADD_FAILURE() << "no failure";
    } catch (const Exception& failure) {
      EXPECT_EQ(failure.Message(), c.failure);
    }
    EXPECT_TRUE(Port().calls.empty());
    EXPECT_EQ(lines_.size(), 2u);
  }
}

// An FLM's sector table: 16 KiB sectors, then 64 KiB ones, in a device of 128 KiB whose
// flash region is 256 KiB. The last entry's size holds on past the table's end.
class SectorTableEndTest : public test::RunnerFixture {
 protected:
  SectorTableEndTest() {
    test::FlmLayout layout;
    layout.sector_size = 0x4000;
    layout.sector_runs = {{0x4000, 0}, {0x10000, 0x10000}};
    layout.device_size = 0x20000;
    const FlashAlgo flm = FlashAlgoExtracter::Load(test::MakeFlm(layout), 0x20000000, 0x10000);
    algo_.SectorRuns = flm.SectorRuns;
    algo_.SectorSize = flm.SectorSize;
  }

  std::vector<uint32_t> SectorsErased() {
    std::vector<uint32_t> sectors;
    for (const auto& call : CallsTo(kEraseSector)) sectors.push_back(call.R(0) - kFlash);
    return sectors;
  }
};

TEST_F(SectorTableEndTest, ARangePastTheLastEntryErasesOneCallASector) {
  auto runner = Runner();
  runner->Init(FlashOperations::ERASE);
  const auto region = Target()->MemoryMap().FirstFlashRegion();
  const struct {
    uint32_t offset;
    int64_t length;
    std::vector<uint32_t> sectors;
  } cases[] = {
      {0x20000, 0x10000, {0x20000}},
      {0x10000, 0x30000, {0x10000, 0x20000, 0x30000}},
      {0x0C000, 0x24001, {0x0C000, 0x10000, 0x20000, 0x30000}},
      {0x3FFFF, 1, {0x30000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.offset << " +" << c.length);
    Port().calls.clear();
    runner->EraseSectors(*region, kFlash + c.offset, c.length);
    EXPECT_EQ(SectorsErased(), c.sectors);
  }
}

TEST_F(SectorTableEndTest, AChipEraseBySectorsFollowsTheLastEntryToTheRegionsEnd) {
  algo_.PcEraseAll = 0;
  auto runner = Runner();
  runner->Init(FlashOperations::ERASE);
  Port().calls.clear();
  runner->EraseChip();
  EXPECT_EQ(SectorsErased(),
            (std::vector<uint32_t>{0x0000, 0x4000, 0x8000, 0xC000, 0x10000, 0x20000, 0x30000}));
}

}  // namespace
}  // namespace ostrella
