/*
 * Builds 32-bit little-endian ELF images for tests, plus FLM-shaped ones and a bare 64-bit header.
 * TestElfWriter collects section and symbol definitions, which callers may edit through
 * SectionNamed, SymbolNamed and RemoveSymbol before calling Build. Build lays out the section
 * contents, then optional .symtab and .strtab sections, then .shstrtab and the section header
 * table, and fills in the file header last. MakeFlmWriter uses the writer to make three sections
 * holding code, data and a FlashDevice record, with routine symbols pointing into the code
 * section.
 */
#include "tests/Targets/Packs/TestElfWriter.h"

#include <algorithm>
#include <stdexcept>

#include "tests/Targets/Packs/TestPacks.h"

namespace ostrella::test {
namespace {

// Byte sizes of the ELF32 file header, of one section header and of one symbol entry; Build writes
// every field at a fixed offset inside these.
constexpr uint32_t kHeaderSize = 52;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint32_t kSymbolSize = 16;

// Appends NUL-terminated names and returns each one's offset, so a header can point at it; equal
// names are stored again, not shared.
struct StringTable {
  // The leading zero makes offset 0 the empty name, so the first Add returns 1: adding "PrgCode"
  // then "PrgData" gives offsets 1 and 9.
  std::vector<uint8_t> bytes{0};
  uint32_t Add(const std::string& text) {
    const auto offset = static_cast<uint32_t>(bytes.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return offset;
  }
};

}  // namespace

// Returns the size after the push, so indices start at 1 (Build puts the null section at 0): the
// first call returns 1 and the second returns 2.
uint16_t TestElfWriter::AddSection(ElfSectionDef section) {
  sections_.push_back(std::move(section));
  return static_cast<uint16_t>(sections_.size());
}

void TestElfWriter::AddSymbol(ElfSymbolDef symbol) { symbols_.push_back(std::move(symbol)); }

// Returns the first match or throws logic_error. The reference lives inside sections_, so a later
// AddSection can invalidate it.
ElfSectionDef& TestElfWriter::SectionNamed(const std::string& name) {
  for (auto& section : sections_) {
    if (section.name == name) return section;
  }
  throw std::logic_error("no section " + name);
}

ElfSymbolDef& TestElfWriter::SymbolNamed(const std::string& name) {
  for (auto& symbol : symbols_) {
    if (symbol.name == name) return symbol;
  }
  throw std::logic_error("no symbol " + name);
}

// Removes every symbol with this name; a name that is absent changes nothing.
void TestElfWriter::RemoveSymbol(const std::string& name) {
  std::erase_if(symbols_, [&](const ElfSymbolDef& symbol) { return symbol.name == name; });
}

// Lays out the bytes in file order, every piece aligned to 4: the 52-byte header, the section
// contents, the symbol table, its string table, the section names and the section headers. The
// file header is filled in last, because it needs the header offset and count.
std::vector<uint8_t> TestElfWriter::Build() const {
  struct Laid {
    uint32_t name = 0;
    uint32_t type = 0;
    uint32_t address = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint32_t entsize = 0;
  };
  std::vector<uint8_t> out(kHeaderSize, 0);
  StringTable section_names;
  // Entry 0 is the all-zero null section header that ELF requires, so the index of each entry in
  // laid matches AddSection's return value.
  std::vector<Laid> laid{Laid{}};

  // Pads out to a multiple of 4 and returns that offset. When in_file is false it adds no bytes,
  // so a NOBITS section gets an offset but takes no file space.
  auto place = [&](const std::vector<uint8_t>& contents, bool in_file) {
    while (out.size() % 4 != 0) out.push_back(0);
    const auto offset = static_cast<uint32_t>(out.size());
    if (in_file) out.insert(out.end(), contents.begin(), contents.end());
    return offset;
  };

  for (const auto& section : sections_) {
    Laid entry;
    entry.name = section_names.Add(section.name);
    entry.type = section.type;
    entry.address = section.address;
    entry.offset = place(section.contents, section.type != kShtNobits);
    entry.size = static_cast<uint32_t>(section.contents.size());
    // The overrides apply after placement, so the bytes still sit where they were laid out and
    // only the header lies about them.
    if (section.offset) entry.offset = *section.offset;
    if (section.size) entry.size = *section.size;
    laid.push_back(entry);
  }

  if (with_symtab) {
    StringTable names;
    // The first 16 zero bytes are the null symbol at index 0.
    std::vector<uint8_t> table(kSymbolSize, 0);
    for (const auto& symbol : symbols_) {
      // When name_offset is set, the name is not added to .strtab, so the string table holds only
      // the names without an override.
      const uint32_t name = symbol.name_offset ? *symbol.name_offset : names.Add(symbol.name);
      const size_t at = table.size();
      PutLe32(table, at, name);
      PutLe32(table, at + 4, symbol.value);
      PutLe32(table, at + 8, 0);
      // The order matters: PutLe32 at at+8 grows the table to at+12, these two pushes add st_info
      // and st_other, and PutLe16 then fills bytes 14–15 with the section index.
      table.push_back(0x12);  // global function
      table.push_back(0);
      PutLe16(table, at + 14, symbol.section);
    }
    const auto symtab_index = static_cast<uint32_t>(laid.size());
    Laid symtab;
    symtab.name = section_names.Add(".symtab");
    symtab.type = symtab_type;
    symtab.offset = place(table, true);
    symtab.size = static_cast<uint32_t>(table.size());
    // By default this links to .strtab, which is pushed right after .symtab. With four sections in
    // laid, .symtab is index 4 and .strtab index 5.
    symtab.link = symtab_link ? *symtab_link : symtab_index + 1;
    // Index 1 is the first non-local symbol, because every written symbol after the null one is
    // global.
    symtab.info = 1;
    symtab.entsize = kSymbolSize;
    laid.push_back(symtab);
    Laid strtab;
    strtab.name = section_names.Add(".strtab");
    strtab.type = kShtStrtab;
    strtab.offset = place(names.bytes, true);
    strtab.size = static_cast<uint32_t>(names.bytes.size());
    laid.push_back(strtab);
  }

  Laid shstrtab;
  shstrtab.name = section_names.Add(".shstrtab");
  shstrtab.type = kShtStrtab;
  // Taken before the push, so it is this entry's index; for a default FLM this is 6, and e_shnum
  // is 7.
  const auto shstrtab_index = static_cast<uint32_t>(laid.size());
  laid.push_back(shstrtab);
  // .shstrtab's own name was added just above, so the bytes placed here already contain it.
  laid.back().offset = place(section_names.bytes, true);
  laid.back().size = static_cast<uint32_t>(section_names.bytes.size());

  // Placing nothing just aligns the output and gives the offset where the section headers start.
  const uint32_t headers_at = place({}, true);
  for (const Laid& entry : laid) {
    const size_t at = out.size();
    PutLe32(out, at, entry.name);
    PutLe32(out, at + 4, entry.type);
    // PROGBITS sections get SHF_ALLOC|SHF_EXECINSTR; every other type gets no flags.
    PutLe32(out, at + 8, entry.type == kShtProgbits ? 0x6 : 0);
    PutLe32(out, at + 12, entry.address);
    PutLe32(out, at + 16, entry.offset);
    PutLe32(out, at + 20, entry.size);
    PutLe32(out, at + 24, entry.link);
    PutLe32(out, at + 28, entry.info);
    // Every section header claims an alignment of 4, which matches what place gives.
    PutLe32(out, at + 32, 4);
    PutLe32(out, at + 36, entry.entsize);
  }

  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
  std::copy(std::begin(ident), std::end(ident), out.begin());
  PutLe16(out, 16, 2);   // executable
  PutLe16(out, 18, 40);  // Arm
  PutLe32(out, 20, 1);
  // An override only changes e_shoff; the headers are still written at headers_at.
  PutLe32(out, 32, section_header_offset ? *section_header_offset : headers_at);
  PutLe16(out, 40, kHeaderSize);
  PutLe16(out, 46, kSectionHeaderSize);
  PutLe16(out, 48, static_cast<uint32_t>(laid.size()));
  PutLe16(out, 50, shstrtab_index);
  return out;
}

std::vector<uint8_t> MakeFlashDeviceRecord(const std::string& name, uint32_t page_size,
                                           uint32_t sector_size) {
  // Unset fields stay zero, so a name shorter than 128 bytes ends in NUL; a name of 128 bytes or
  // more fills the field with no terminator.
  std::vector<uint8_t> record(4256, 0);
  PutLe16(record, 0, 0x0101);
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 128), record.begin() + 2);
  PutLe16(record, 130, 1);
  PutLe32(record, 132, 0x08000000);
  PutLe32(record, 136, 0x80000);
  PutLe32(record, 140, page_size);
  record[148] = 0xFF;
  PutLe32(record, 152, 100);
  PutLe32(record, 156, 500);
  // The default sector table is one run of sector_size from offset 0, then the all-ones pair that
  // ends it.
  PutLe32(record, 160, sector_size);
  PutLe32(record, 164, 0);
  PutLe32(record, 168, 0xFFFFFFFF);
  PutLe32(record, 172, 0xFFFFFFFF);
  return record;
}

TestElfWriter MakeFlmWriter(const FlmLayout& layout) {
  TestElfWriter writer;
  std::vector<uint8_t> code(layout.code_size);
  // The byte values wrap every 256 bytes, so the code is a repeating 0..255 pattern that a test
  // can recognise.
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> data(layout.data_size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  // This is the first section, so code_index is 1; PrgData and DevDscr become 2 and 3.
  const uint16_t code_index = writer.AddSection({"PrgCode", kShtProgbits, 0, code});
  writer.AddSection({"PrgData", kShtProgbits, layout.code_size, data});
  // The record sits at the address right after the data; with the defaults that is 0x3F8 + 4 =
  // 0x3FC.
  const uint32_t device_address = layout.code_size + layout.data_size;
  auto record = MakeFlashDeviceRecord(layout.device_name, layout.page_size, layout.sector_size);
  PutLe32(record, 136, layout.device_size);
  // Runs overwrite the table from offset 160, 8 bytes each, and the end marker follows the last
  // run. With two runs the marker lands at 176. A long list grows the record past 4256 bytes,
  // because PutLe32 resizes.
  if (!layout.sector_runs.empty()) {
    size_t at = 160;
    for (const auto& [size, offset] : layout.sector_runs) {
      PutLe32(record, at, size);
      PutLe32(record, at + 4, offset);
      at += 8;
    }
    PutLe32(record, at, 0xFFFFFFFF);
    PutLe32(record, at + 4, 0xFFFFFFFF);
  }
  const uint16_t device_index =
      writer.AddSection({"DevDscr", kShtProgbits, device_address, std::move(record)});
  writer.AddSymbol({"Init", 0x01, code_index});
  writer.AddSymbol({"UnInit", 0x05, code_index});
  if (layout.erase_chip) writer.AddSymbol({"EraseChip", 0x09, code_index});
  writer.AddSymbol({"EraseSector", 0x0D, code_index});
  writer.AddSymbol({"ProgramPage", 0x11, code_index});
  // Its value equals the DevDscr section's address, so the symbol locates the record.
  writer.AddSymbol({"FlashDevice", device_address, device_index});
  return writer;
}

std::vector<uint8_t> MakeFlm(const FlmLayout& layout) { return MakeFlmWriter(layout).Build(); }

// Writes only a 64-byte ELF64 header: class 2, little-endian, executable, e_ehsize and e_shentsize
// both 64. Every section field stays zero, so it declares no sections.
std::vector<uint8_t> MakeElf64() {
  std::vector<uint8_t> out(64, 0);
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
  std::copy(std::begin(ident), std::end(ident), out.begin());
  PutLe16(out, 16, 2);
  PutLe16(out, 18, 183);  // AArch64
  PutLe32(out, 20, 1);
  PutLe16(out, 52, 64);
  PutLe16(out, 58, 64);
  return out;
}

}  // namespace ostrella::test
