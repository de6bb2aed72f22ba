#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrella::test {

// ELF constants the fixtures need, so the tests do not depend on a system <elf.h>.
inline constexpr uint32_t kShtProgbits = 1;
inline constexpr uint32_t kShtSymtab = 2;
inline constexpr uint32_t kShtStrtab = 3;
inline constexpr uint32_t kShtNobits = 8;
inline constexpr uint16_t kShnUndef = 0;
inline constexpr uint16_t kShnAbs = 0xFFF1;
inline constexpr uint16_t kShnCommon = 0xFFF2;

struct ElfSectionDef {
  ElfSectionDef(std::string name_, uint32_t type_, uint32_t address_,
                std::vector<uint8_t> contents_)
      : name(std::move(name_)), type(type_), address(address_), contents(std::move(contents_)) {}

  std::string name;
  uint32_t type = kShtProgbits;
  uint32_t address = 0;
  std::vector<uint8_t> contents;
  std::optional<uint32_t> offset;  // replaces the offset the writer lays out
  std::optional<uint32_t> size;    // replaces the size of `contents`
};

struct ElfSymbolDef {
  ElfSymbolDef(std::string name_, uint32_t value_, uint16_t section_)
      : name(std::move(name_)), value(value_), section(section_) {}

  std::string name;
  uint32_t value = 0;
  uint16_t section = 0;
  std::optional<uint32_t> name_offset;  // replaces the offset into the string table
};

// Writes small 32-bit little-endian ELF files section by section, with knobs to damage them.
class TestElfWriter {
 public:
  // Gives the new section's index (0 is the null section).
  uint16_t AddSection(ElfSectionDef section);
  void AddSymbol(ElfSymbolDef symbol);
  ElfSectionDef& SectionNamed(const std::string& name);
  void RemoveSymbol(const std::string& name);
  ElfSymbolDef& SymbolNamed(const std::string& name);

  bool with_symtab = true;
  uint32_t symtab_type = kShtSymtab;
  std::optional<uint32_t> symtab_link;
  std::optional<uint32_t> section_header_offset;

  std::vector<uint8_t> Build() const;

 private:
  std::vector<ElfSectionDef> sections_;
  std::vector<ElfSymbolDef> symbols_;
};

// A well-formed FLM: "PrgCode", "PrgData", "DevDscr" with a FlashDevice record, and the
// routine symbols at offsets 1, 5, 9, 0xD and 0x11 of the code.
struct FlmLayout {
  uint32_t code_size = 0x3F8;  // with 4 data bytes and the header word: a 0x400-byte image
  uint32_t data_size = 4;
  uint32_t page_size = 0x400;
  uint32_t sector_size = 0x800;
  bool erase_chip = true;
  std::string device_name = "Test Flash";
  uint32_t device_size = 0x80000;  // the record's szDev
  // The record's sector table as (size, offset from the device start) pairs before the end
  // marker; empty: one run of sector_size from offset 0.
  std::vector<std::pair<uint32_t, uint32_t>> sector_runs;
};

TestElfWriter MakeFlmWriter(const FlmLayout& layout = {});
std::vector<uint8_t> MakeFlm(const FlmLayout& layout = {});
// The 4256-byte FlashDevice record.
std::vector<uint8_t> MakeFlashDeviceRecord(const std::string& name, uint32_t page_size,
                                           uint32_t sector_size);

// A minimal 64-bit ELF header without sections.
std::vector<uint8_t> MakeElf64();

}  // namespace ostrella::test
