#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// libelf's handle type, kept out of this header.
struct Elf;

namespace ostrella {

// One ELF file held in memory and opened with libelf. Everything it hands out is checked
// against the file's size first, so a damaged header never reads outside the buffer.
class ElfImage {
 public:
  struct SectionHeader {
    size_t Index = 0;
    std::string Name;  // empty when the name offset is not valid
    uint32_t Type = 0;
    uint64_t Address = 0;
    uint64_t Size = 0;
    size_t Link = 0;
  };

  struct Symbol {
    std::string Name;
    uint32_t Value = 0;
    uint16_t SectionIndex = 0;
  };

  // Copies the bytes; fails with the ELF reader's text when they are not an ELF file.
  explicit ElfImage(std::span<const uint8_t> bytes);
  ~ElfImage();
  ElfImage(const ElfImage&) = delete;
  ElfImage& operator=(const ElfImage&) = delete;

  bool Is32Bit() const;
  bool IsLittleEndian() const;

  size_t SectionCount() const;
  // Header of section `index`; none when the index is outside the section table.
  std::optional<SectionHeader> Section(size_t index) const;
  // The bytes of a section; none for a section without contents in the file (NOBITS).
  // Fails when the header points outside the file.
  std::optional<std::span<const uint8_t>> Contents(size_t index) const;
  // The symbols of a symbol-table section in table order (index 0, the null symbol, included).
  // Fails when the section or its string table is damaged.
  std::vector<Symbol> Symbols(size_t symtab_index) const;

 private:
  std::vector<uint8_t> bytes_;
  Elf* elf_ = nullptr;
  size_t section_count_ = 0;
  size_t names_index_ = 0;
};

}  // namespace ostrella
