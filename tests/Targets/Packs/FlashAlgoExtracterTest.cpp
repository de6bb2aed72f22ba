/*
 * Tests FlashAlgoExtracter::Load, which turns an FLM file, a 32-bit little-endian ELF, into a
 * FlashAlgo placed at the top of a given RAM region. The result holds a header word, the code and
 * data words, entry addresses, page buffers, stack and static base, plus sizes, timeouts and
 * sector runs from the FlashDevice record. The cases use real FLM files from the test data,
 * synthetic files from MakeFlm and TestElfWriter, and a parametrised table of RAM regions. Further
 * tables of damaged files must fail with given messages. Separate tests cover FlashDevice::Parse
 * and the symbol and section lookups, and a randomised loop checks that damaged bytes only ever
 * end in an Exception.
 */
#include "core/Targets/Packs/FlashAlgoExtracter.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/Targets/Packs/FlashDevice.h"
#include "core/Utils/Exceptions.h"
#include "tests/Targets/Packs/TestElfWriter.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using test::FlmLayout;
using test::MakeFlm;
using test::MakeFlmWriter;
using test::TestElfWriter;

// Every refused placement in RamFitTest must end with exactly this message.
constexpr char kNoRoom[] = "not enough memory space to fit flash algorithm";

// This reads a little-endian word. The top byte is cast before the shift of 24, because a uint8_t
// promotes to int and a byte of 0x80 or more shifted by 24 would overflow int.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
         (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Values worked out by hand from arm-none-eabi-readelf: PrgCode at file offset 0x34 with 0x128
// bytes, PrgData at 0x15C with 4 bytes and address 0x128, Init 0x01, UnInit 0x33,
// EraseChip 0x45, EraseSector 0x7F, ProgramPage 0xBD, szPage 0x400, first sector 0x800.
TEST(FlashAlgoExtracterTest, RealStm32F103ZeAlgorithmIsPlacedAtTheTopOfItsRam) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const auto flm = test::ReadFileBytes(testdata / "flm" / "STM32F10x_512.FLM");
  // The image is 1 header word, 0x128 / 4 = 74 code words and 1 data word, 76 words or 0x130
  // bytes. Placed at the top, it starts at 0x20010000 - 0x130 = 0x2000FED0, so code begins at
  // 0x2000FED4 and Init lands at 0x2000FED4 + 0x01.
  const FlashAlgo algo = FlashAlgoExtracter::Load(flm, 0x20000000, 0x10000);

  EXPECT_EQ(algo.LoadAddress, 0x2000FED0u);
  EXPECT_EQ(algo.PcInit, 0x2000FED5u);
  EXPECT_EQ(algo.PcUnInit, 0x2000FF07u);
  EXPECT_EQ(algo.PcEraseAll, 0x2000FF19u);
  EXPECT_EQ(algo.PcEraseSector, 0x2000FF53u);
  EXPECT_EQ(algo.PcProgramPage, 0x2000FF91u);
  // The buffers step down by szPage from the load address: 0x2000FED0 - 0x400 = 0x2000FAD0, then
  // 0x2000F6D0. BeginData is the first buffer and BeginStack the last.
  EXPECT_EQ(algo.PageBuffers, (std::vector<uint32_t>{0x2000FAD0, 0x2000F6D0}));
  EXPECT_EQ(algo.BeginData, 0x2000FAD0u);
  EXPECT_EQ(algo.BeginStack, 0x2000F6D0u);
  EXPECT_EQ(algo.EndStack, 0xFFFFFFFFu);
  // The static base is the code start plus the PrgData address: 0x2000FED4 + 0x128.
  EXPECT_EQ(algo.StaticBase, 0x2000FFFCu);
  EXPECT_EQ(algo.PageSize, 0x400u);
  EXPECT_EQ(algo.SectorSize, 0x800u);
  EXPECT_EQ(algo.MinProgramLength, 0x400u);
  EXPECT_FALSE(algo.AnalyzerSupported);

  ASSERT_EQ(algo.Instructions.size(), 1u + 0x128 / 4 + 1);
  // The first word is always the fixed header word, FlashAlgoExtracter::kHeaderWord. The code
  // words are copied unchanged from the file, followed by the PrgData word.
  EXPECT_EQ(algo.Instructions.front(), 0xE7FDBE00u);
  for (size_t i = 0; i < 0x128 / 4; ++i) {
    ASSERT_EQ(algo.Instructions[1 + i], Word(flm, 0x34 + 4 * i)) << i;
  }
  EXPECT_EQ(algo.Instructions.back(), Word(flm, 0x15C));
  for (uint32_t entry :
       {algo.PcInit, algo.PcUnInit, algo.PcEraseAll, algo.PcEraseSector, algo.PcProgramPage}) {
    EXPECT_TRUE(algo.HasRoutine(entry));
  }
  EXPECT_EQ(algo.LoadAddress + 4 * algo.Instructions.size(), 0x20010000u);
}

// The fields are what (case name), the region's start and size, fits (whether Load succeeds), and
// the load_address and buffers expected when it does.
struct RamFitCase {
  const char* what;
  uint32_t ram_start;
  uint32_t ram_size;
  bool fits;
  uint32_t load_address;
  std::vector<uint32_t> buffers;
};

void PrintTo(const RamFitCase& c, std::ostream* os) { *os << c.what; }

class RamFitTest : public ::testing::TestWithParam<RamFitCase> {};

// A 0x400-byte image with 0x400-byte pages.
TEST_P(RamFitTest, PlacesImageBuffersAndStack) {
  // MakeFlm's default image is 0x400 bytes, or 0x100 words, with 0x400-byte pages. So load_address
  // is the region end minus 0x400, and the buffers step down in 0x400 steps.
  const RamFitCase& c = GetParam();
  const auto flm = MakeFlm();
  if (!c.fits) {
    try {
      FlashAlgoExtracter::Load(flm, c.ram_start, c.ram_size);
      FAIL() << "expected the load to fail";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), kNoRoom);
    }
    return;
  }
  const FlashAlgo algo = FlashAlgoExtracter::Load(flm, c.ram_start, c.ram_size);
  EXPECT_EQ(algo.Instructions.size(), 0x100u);
  EXPECT_EQ(algo.LoadAddress, c.load_address);
  EXPECT_EQ(algo.PageBuffers, c.buffers);
  EXPECT_EQ(algo.BeginData, c.buffers.front());
  EXPECT_EQ(algo.BeginStack, c.buffers.back());
}

INSTANTIATE_TEST_SUITE_P(
    GoldenCases, RamFitTest,
    ::testing::Values(
        RamFitCase{"two buffers", 0x20000000, 0x5000, true, 0x20004C00, {0x20004800, 0x20004400}},
        RamFitCase{"second below start", 0x20000000, 0xA00, true, 0x20000600, {0x20000200}},
        RamFitCase{"second 512 above start",
                   0x20000000,
                   0xE00,
                   true,
                   0x20000A00,
                   {0x20000600, 0x20000200}},
        RamFitCase{"second 511 above start", 0x20000001, 0xDFF, true, 0x20000A00, {0x20000600}},
        RamFitCase{"unaligned load address",
                   0x20000000,
                   0x5008,
                   true,
                   0x20004C08,
                   {0x20004800, 0x20004400}},
        RamFitCase{"first buffer one byte below", 0x20000000, 0x7FF, false, 0, {}},
        RamFitCase{"alignment falls below start", 0x20000008, 0x800, false, 0, {}},
        RamFitCase{"image larger than region at 0", 0x00000000, 0x100, false, 0, {}},
        RamFitCase{"region end wraps past 4 GiB", 0xFFFFF000, 0x2000, false, 0, {}},
        RamFitCase{"empty region", 0x20000000, 0, false, 0, {}}),
    [](const ::testing::TestParamInfo<RamFitCase>& param_info) {
      // gtest test names allow only letters, digits and underscores, so the spaces in what are
      // replaced.
      std::string name = param_info.param.what;
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(FlashAlgoExtracterTest, EntryAddressesAndSizesComeFromSymbolsAndRecord) {
  FlmLayout layout;
  layout.page_size = 0x100;
  layout.sector_size = 0x4000;
  // Each entry address is the code start, one header word past LoadAddress, plus the symbol value
  // from the synthetic layout. MinProgramLength follows the page size here.
  const FlashAlgo with = FlashAlgoExtracter::Load(MakeFlm(layout), 0x20000000, 0x8000);
  const uint32_t code = with.LoadAddress + 4;
  EXPECT_EQ(with.PcInit, code + 0x01);
  EXPECT_EQ(with.PcUnInit, code + 0x05);
  EXPECT_EQ(with.PcEraseAll, code + 0x09);
  EXPECT_EQ(with.PcEraseSector, code + 0x0D);
  EXPECT_EQ(with.PcProgramPage, code + 0x11);
  EXPECT_EQ(with.StaticBase, code + 0x3F8);
  EXPECT_EQ(with.PageSize, 0x100u);
  EXPECT_EQ(with.MinProgramLength, 0x100u);
  EXPECT_EQ(with.SectorSize, 0x4000u);

  // Leaving out the EraseChip symbol is allowed: PcEraseAll becomes 0xFFFFFFFF and the other
  // entries keep their places. A missing Init, UnInit, EraseSector or ProgramPage symbol fails the
  // load, as the malformed table below shows.
  layout.erase_chip = false;
  const FlashAlgo without = FlashAlgoExtracter::Load(MakeFlm(layout), 0x20000000, 0x8000);
  EXPECT_EQ(without.PcEraseAll, 0xFFFFFFFFu);
  EXPECT_FALSE(without.HasRoutine(without.PcEraseAll));
  EXPECT_EQ(without.PcInit, with.PcInit);
  EXPECT_EQ(without.PcProgramPage, with.PcProgramPage);
}

// What the runner needs beyond the page and first sector size: the declared time-outs, the
// erased value and the sector table (values checked with arm-none-eabi-objdump).
TEST(FlashAlgoExtracterTest, RealStm32H7AlgorithmCarriesItsTimeoutsAndSectors) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const auto flm = test::ReadFileBytes(testdata / "flm" / "STM32H7x_2048.FLM");
  const FlashAlgo algo = FlashAlgoExtracter::Load(flm, 0x24000000, 0x80000);
  // The timeouts come from the record's toProg and toErase, and ErasedValue from valEmpty.
  EXPECT_EQ(algo.ProgramPageTimeoutMs, 100u);
  EXPECT_EQ(algo.EraseSectorTimeoutMs, 6000u);
  EXPECT_EQ(algo.ErasedValue, 0xFF);
  ASSERT_EQ(algo.SectorRuns.size(), 1u);
  EXPECT_EQ(algo.SectorRuns[0].Start, 0x08000000u);
  EXPECT_EQ(algo.SectorRuns[0].Size, 0x20000u);
}

// Runs of 16, 64 and 128 KiB sectors become absolute runs; a table that does not describe
// sectors one after the other inside the device is left out (sector size throughout).
TEST(FlashAlgoExtracterTest, SectorTableBecomesRunsOrIsLeftOut) {
  // Table pairs are (sector size, offset from the device start), as in the record's sector
  // entries. The runs are absolute (start, sector size). In the first case, 16 KiB sectors from
  // offset 0 become a run at 0x08000000.
  const struct {
    std::vector<std::pair<uint32_t, uint32_t>> table;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // start, size
  } cases[] = {
      {{{0x4000, 0}, {0x10000, 0x10000}, {0x20000, 0x20000}},
       {{0x08000000, 0x4000}, {0x08010000, 0x10000}, {0x08020000, 0x20000}}},
      {{{0x4000, 0x100}}, {}},                  // not from the device start
      {{{0x4000, 0}, {0x10000, 0}}, {}},        // not one after the other
      {{{0x4000, 0}, {0, 0x10000}}, {}},        // a size of 0
      {{{0x4000, 0}, {0x10000, 0x80000}}, {}},  // past the device's end
  };
  for (const auto& c : cases) {
    FlmLayout layout;
    // The first entry's size is also the record's first sector size, and SectorSize takes it even
    // when the runs are dropped.
    layout.sector_size = c.table.front().first;
    layout.sector_runs = c.table;
    const FlashAlgo algo = FlashAlgoExtracter::Load(MakeFlm(layout), 0x20000000, 0x10000);
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const auto& run : algo.SectorRuns) runs.emplace_back(run.Start, run.Size);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(algo.SectorSize, c.table.front().first);
  }
}

TEST(FlashAlgoExtracterTest, TrailingCodeBytesAreDroppedAndDataFollows) {
  FlmLayout layout;
  layout.code_size = 0x1A2;
  layout.data_size = 8;
  // 0x1A2 code bytes hold 104 whole words plus 2 bytes, and those 2 bytes are not copied. The 8
  // data bytes add 2 words, for 1 + 104 + 2 words in all.
  const FlashAlgo algo = FlashAlgoExtracter::Load(MakeFlm(layout), 0x20000000, 0x8000);
  ASSERT_EQ(algo.Instructions.size(), 1u + 104 + 2);
  EXPECT_EQ(algo.Instructions[1], 0x03020100u);
  EXPECT_EQ(algo.Instructions[104], 0x9F9E9D9Cu);  // bytes 0x19C..0x19F of the code
  EXPECT_EQ(algo.Instructions[105], 0xA3A2A1A0u);
  EXPECT_EQ(algo.Instructions[106], 0xA7A6A5A4u);
}

TEST(FlashAlgoExtracterTest, MissingCodeLeavesHeaderAndData) {
  TestElfWriter writer = MakeFlmWriter();
  // With no section named PrgCode, no code words are copied, leaving only the header word and the
  // one PrgData word.
  writer.SectionNamed("PrgCode").name = "Other";
  const FlashAlgo algo = FlashAlgoExtracter::Load(writer.Build(), 0x20000000, 0x8000);
  EXPECT_EQ(algo.Instructions, (std::vector<uint32_t>{0xE7FDBE00, 0xA3A2A1A0}));
}

TEST(FlashAlgoExtracterTest, FirstPrgDataSectionWinsOverALaterOne) {
  TestElfWriter writer = MakeFlmWriter();
  // This second PrgData is NOBITS, at 0x2000 and 0x40 bytes long. StaticBase still uses the first
  // section's 0x3F8, and the word count stays at 0x100.
  writer.AddSection({"PrgData", test::kShtNobits, 0x2000, std::vector<uint8_t>(0x40)});
  const FlashAlgo algo = FlashAlgoExtracter::Load(writer.Build(), 0x20000000, 0x8000);
  EXPECT_EQ(algo.StaticBase, algo.LoadAddress + 4 + 0x3F8);
  EXPECT_EQ(algo.Instructions.size(), 0x100u);
}

TEST(FlashAlgoExtracterTest, FlashDeviceIsReadFromTheStartOfItsSection) {
  TestElfWriter writer = MakeFlmWriter();
  // The page and sector sizes stay correct with this meaningless symbol value, which shows the
  // record is read from the start of the symbol's section.
  writer.SymbolNamed("FlashDevice").value = 0x12345;
  const FlashAlgo algo = FlashAlgoExtracter::Load(writer.Build(), 0x20000000, 0x8000);
  EXPECT_EQ(algo.PageSize, 0x400u);
  EXPECT_EQ(algo.SectorSize, 0x800u);
}

TEST(FlashDeviceTest, ReadsEveryFieldAndBoundsTheName) {
  auto record = test::MakeFlashDeviceRecord(std::string(200, 'N'), 0x400, 0x800);
  FlashDevice device = FlashDevice::Parse(record);
  // The 200-character name is cut to 128 characters.
  EXPECT_EQ(device.Vers, 0x0101);
  EXPECT_EQ(device.DevName, std::string(128, 'N'));
  EXPECT_EQ(device.DevType, 1);
  EXPECT_EQ(device.DevAdr, 0x08000000u);
  EXPECT_EQ(device.szDev, 0x80000u);
  EXPECT_EQ(device.szPage, 0x400u);
  EXPECT_EQ(device.valEmpty, 0xFF);
  EXPECT_EQ(device.toProg, 100u);
  EXPECT_EQ(device.toErase, 500u);
  EXPECT_EQ(device.sectors[0].szSector, 0x800u);
  EXPECT_EQ(device.sectors[0].AddrSector, 0u);
  EXPECT_EQ(device.sectors[1].szSector, 0xFFFFFFFFu);

  record = test::MakeFlashDeviceRecord("Short", 0x200, 0x1000);
  EXPECT_EQ(FlashDevice::Parse(record).DevName, "Short");
  // Only the fields up to the first sector entry are required; the rest reads as zero.
  record.resize(168);
  device = FlashDevice::Parse(record);
  EXPECT_EQ(device.szPage, 0x200u);
  EXPECT_EQ(device.sectors[0].szSector, 0x1000u);
  EXPECT_EQ(device.sectors[1].szSector, 0u);
  // 167 bytes is one short of the 168 the parser requires, so Parse throws.
  record.resize(167);
  EXPECT_THROW(FlashDevice::Parse(record), Exception);
}

TEST(FlashAlgoExtracterTest, LookupsTakeTheFirstMatchByExactName) {
  TestElfWriter writer = MakeFlmWriter();
  // Both symbols are added after the original Init at 0x01. The first match by exact,
  // case-sensitive name wins, so "Init" still resolves to 0x01 while "init" finds 0x77.
  writer.AddSymbol({"Init", 0x99, 1});
  writer.AddSymbol({"init", 0x77, 1});
  const ElfImage image(writer.Build());
  EXPECT_EQ(FlashAlgoExtracter::GetSymbolEntry(image, "Init")->Value, 0x01u);
  EXPECT_EQ(FlashAlgoExtracter::GetSymbolEntry(image, "init")->Value, 0x77u);
  EXPECT_FALSE(FlashAlgoExtracter::GetSymbolEntry(image, "INIT"));
  EXPECT_EQ(FlashAlgoExtracter::GetSectionByName(image, "PrgData")->Index, 2u);
  EXPECT_FALSE(FlashAlgoExtracter::GetSectionByName(image, "prgdata"));

  const ElfImage wide(test::MakeElf64());
  EXPECT_FALSE(wide.Is32Bit());
  // Symbol lookups give nothing for a 64-bit image.
  EXPECT_FALSE(FlashAlgoExtracter::GetSymbolEntry(wide, "Init"));
}

struct MalformedCase {
  const char* what;
  const char* message;  // a fragment of the failure text
  // Each case builds its bytes on demand, so every test gets a fresh file.
  std::function<std::vector<uint8_t>()> make;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.what; }

class MalformedFlmTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedFlmTest, LoadFailsWithAnError) {
  const std::vector<uint8_t> flm = GetParam().make();
  try {
    FlashAlgoExtracter::Load(flm, 0x20000000, 0x10000);
    FAIL() << "expected the load to fail";
  } catch (const Exception& e) {
    // Only a fragment of the message is required, so surrounding detail in the text may differ.
    EXPECT_NE(e.Message().find(GetParam().message), std::string::npos) << e.Message();
  }
}

// The default FLM writer is changed by damage before it builds the bytes.
std::vector<uint8_t> Damaged(const std::function<void(TestElfWriter&)>& damage) {
  TestElfWriter writer = MakeFlmWriter();
  damage(writer);
  return writer.Build();
}

INSTANTIATE_TEST_SUITE_P(
    Table, MalformedFlmTest,
    ::testing::Values(
        MalformedCase{"not_elf", "not an ELF image",
                      [] { return test::Bytes("this is not an ELF image at all"); }},
        MalformedCase{"empty", "not an ELF image", [] { return std::vector<uint8_t>(); }},
        MalformedCase{"elf64", "not a 32-bit", [] { return test::MakeElf64(); }},
        MalformedCase{"big_endian", "not a little-endian",
                      [] {
                        auto flm = MakeFlm();
                        // Byte 5 of an ELF header is e_ident[EI_DATA], and 2 marks big-endian
                        // data.
                        flm[5] = 2;
                        return flm;
                      }},
        MalformedCase{"no_symtab", "no symbol table",
                      [] { return Damaged([](auto& w) { w.with_symtab = false; }); }},
        MalformedCase{"symtab_not_a_symbol_table", "no symbol table",
                      [] { return Damaged([](auto& w) { w.symtab_type = test::kShtProgbits; }); }},
        MalformedCase{"symtab_link_out_of_range", "FlashDevice not found",
                      [] { return Damaged([](auto& w) { w.symtab_link = 200; }); }},
        MalformedCase{"no_flash_device", "FlashDevice not found",
                      [] { return Damaged([](auto& w) { w.RemoveSymbol("FlashDevice"); }); }},
        MalformedCase{"no_init", "symbol Init not found",
                      [] { return Damaged([](auto& w) { w.RemoveSymbol("Init"); }); }},
        MalformedCase{"no_uninit", "symbol UnInit not found",
                      [] { return Damaged([](auto& w) { w.RemoveSymbol("UnInit"); }); }},
        MalformedCase{"no_erase_sector", "symbol EraseSector not found",
                      [] { return Damaged([](auto& w) { w.RemoveSymbol("EraseSector"); }); }},
        MalformedCase{"no_program_page", "symbol ProgramPage not found",
                      [] { return Damaged([](auto& w) { w.RemoveSymbol("ProgramPage"); }); }},
        MalformedCase{"symbol_name_past_string_table", "FlashDevice not found",
                      [] {
                        return Damaged(
                            [](auto& w) { w.SymbolNamed("FlashDevice").name_offset = 0x7FFFFFFF; });
                      }},
        MalformedCase{"flash_device_undefined_section", "points at no section",
                      [] {
                        return Damaged([](auto& w) {
                          // Undefined, absolute and common section indices, and an index past the
                          // table, all count as pointing at no section.
                          w.SymbolNamed("FlashDevice").section = test::kShnUndef;
                        });
                      }},
        MalformedCase{"flash_device_absolute", "points at no section",
                      [] {
                        return Damaged(
                            [](auto& w) { w.SymbolNamed("FlashDevice").section = test::kShnAbs; });
                      }},
        MalformedCase{"flash_device_common", "points at no section",
                      [] {
                        return Damaged([](auto& w) {
                          w.SymbolNamed("FlashDevice").section = test::kShnCommon;
                        });
                      }},
        MalformedCase{
            "flash_device_section_index_past_table", "points at no section",
            [] { return Damaged([](auto& w) { w.SymbolNamed("FlashDevice").section = 200; }); }},
        MalformedCase{"flash_device_record_truncated", "record is truncated",
                      [] {
                        return Damaged(
                            [](auto& w) { w.SectionNamed("DevDscr").contents.resize(100); });
                      }},
        MalformedCase{"nobits_prgdata", "PrgData not found",
                      [] {
                        return Damaged(
                            [](auto& w) { w.SectionNamed("PrgData").type = test::kShtNobits; });
                      }},
        MalformedCase{
            "nobits_prgdata_before_progbits", "PrgData not found",
            [] {
              // The first section of the name decides; a later PROGBITS one does not count.
              return Damaged([](auto& w) {
                // The NOBITS PrgData comes first and decides the lookup, so the later PROGBITS one
                // cannot rescue the load.
                w.SectionNamed("PrgData").type = test::kShtNobits;
                w.AddSection({"PrgData", test::kShtProgbits, 0x3F8, std::vector<uint8_t>(4)});
              });
            }},
        MalformedCase{
            "no_prgdata", "PrgData not found",
            [] { return Damaged([](auto& w) { w.SectionNamed("PrgData").name = "Data"; }); }},
        MalformedCase{
            "prgcode_offset_past_end", "PrgCode lies outside",
            [] { return Damaged([](auto& w) { w.SectionNamed("PrgCode").offset = 0x00FFFFF0; }); }},
        MalformedCase{
            "prgdata_size_past_end", "PrgData lies outside",
            [] { return Damaged([](auto& w) { w.SectionNamed("PrgData").size = 0xFFFFFFF0; }); }},
        MalformedCase{
            "device_record_offset_past_end", "DevDscr lies outside",
            [] { return Damaged([](auto& w) { w.SectionNamed("DevDscr").offset = 0xFFFFFFF0; }); }},
        MalformedCase{
            "section_headers_past_end", "no symbol table",
            [] { return Damaged([](auto& w) { w.section_header_offset = 0x7FFFFFF0; }); }}),
    [](const ::testing::TestParamInfo<MalformedCase>& param_info) {
      // These names already contain only letters, digits and underscores.
      return std::string(param_info.param.what);
    });

TEST(FlashAlgoExtracterTest, FlashDeviceSectionWithoutContentsWritesBytesNull) {
  ScopedLogCapture capture;
  TestElfWriter writer = MakeFlmWriter();
  // A NOBITS DevDscr has no bytes in the file. The load throws and logs exactly one line, "bytes
  // null".
  writer.SectionNamed("DevDscr").type = test::kShtNobits;
  EXPECT_THROW(FlashAlgoExtracter::Load(writer.Build(), 0x20000000, 0x10000), Exception);
  EXPECT_EQ(capture.Console().Texts(), std::vector<std::string>{"bytes null"});
}

// Damaged files must fail with our error, never crash or read outside the buffer (the
// sanitizer build watches the reads). A file cut short always loses part of its section table
// and is refused; a flipped byte that leaves the file loadable still gives an image at the top
// of the region with its buffers below it, inside the region.
TEST(FlashAlgoExtracterTest, RandomlyDamagedFilesFailCleanly) {
  // The capture keeps the error log of thousands of refused loads out of the output. The fixed
  // seed makes every run damage the same bytes.
  ScopedLogCapture quiet;
  constexpr uint32_t kRamStart = 0x20000000, kRamSize = 0x10000;
  const std::vector<uint8_t> good = MakeFlm();
  std::mt19937 random(20240611);
  int cut = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> flm = good;
    // Every third round, 1000 of 3000, cuts the file to a random length from 0 to one byte short
    // of full.
    const bool cut_short = round % 3 == 0;
    if (cut_short) {
      flm.resize(random() % flm.size());
      ++cut;
    } else {
      // Each round flips 1 to 8 bytes with a non-zero XOR mask of 1 to 255, so each single flip
      // changes its byte.
      const int flips = 1 + static_cast<int>(random() % 8);
      for (int i = 0; i < flips; ++i)
        flm[random() % flm.size()] ^= static_cast<uint8_t>(1 + random() % 255);
    }
    try {
      const FlashAlgo algo = FlashAlgoExtracter::Load(flm, kRamStart, kRamSize);
      EXPECT_FALSE(cut_short) << "a file cut to " << flm.size() << " bytes was loaded";
      // The sum is taken in 64 bits so it cannot wrap at 2^32. A loaded image must end exactly at
      // the region end.
      EXPECT_EQ(uint64_t{algo.LoadAddress} + 4 * algo.Instructions.size(),
                uint64_t{kRamStart} + kRamSize);
      EXPECT_EQ(algo.Instructions.front(), FlashAlgoExtracter::kHeaderWord);
      ASSERT_FALSE(algo.PageBuffers.empty());
      for (uint32_t buffer : algo.PageBuffers) {
        EXPECT_GE(buffer, kRamStart);
        // Every page buffer lies inside the region and ends at or below the image start.
        EXPECT_LE(uint64_t{buffer} + algo.PageSize, algo.LoadAddress);
      }
    } catch (const Exception&) {
      ++refused;
    }
  }
  // Every cut file must be refused, so the refusals are at least as many as the cuts.
  EXPECT_GE(refused, cut);
}

}  // namespace
}  // namespace ostrella
