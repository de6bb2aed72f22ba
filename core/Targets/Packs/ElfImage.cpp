/*
 * Opens a private copy of an ELF file with libelf and reads its sections and symbol tables by
 * index. The constructor checks the bytes, opens the handle and caches the section count and the
 * section-name table index that Section, Contents and Symbols rely on; the destructor ends the
 * handle.
 */
#include "core/Targets/Packs/ElfImage.h"

#include <gelf.h>
#include <libelf.h>

#include "core/Utils/Exceptions.h"

namespace ostrella {
namespace {

void InitialiseLibelf() {
  // libelf refuses every call until the caller has agreed on a version; once per process.
  static const bool initialised = elf_version(EV_CURRENT) != EV_NONE;
  if (!initialised) throw Exception("the ELF reader could not be initialised");
}

// elf_errmsg(-1) gives the text of the last libelf error; a null result falls back to a fixed
// message.
std::string LibelfError() {
  const char* text = elf_errmsg(-1);
  return text != nullptr ? text : "unknown ELF reader error";
}

}  // namespace

// bytes_ is filled before elf_memory, which reads the buffer in place, so the handle stays valid
// as long as this object.
ElfImage::ElfImage(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {
  InitialiseLibelf();
  // Fewer bytes than the identification block cannot be ELF, and IsLittleEndian later reads byte
  // EI_DATA from it.
  if (bytes_.size() < EI_NIDENT) throw Exception("the file is not an ELF image");
  elf_ = elf_memory(reinterpret_cast<char*>(bytes_.data()), bytes_.size());
  if (elf_ == nullptr) throw Exception("the file is not an ELF image: " + LibelfError());
  // elf_memory also accepts archives and unknown data, so the kind is checked; every failure from
  // here ends the handle before throwing, because a throwing constructor never runs the
  // destructor.
  if (elf_kind(elf_) != ELF_K_ELF) {
    elf_end(elf_);
    throw Exception("the file is not an ELF image");
  }
  GElf_Ehdr header;
  if (gelf_getehdr(elf_, &header) == nullptr || elf_getshdrnum(elf_, &section_count_) != 0) {
    const std::string reason = LibelfError();
    elf_end(elf_);
    throw Exception("the ELF image is damaged: " + reason);
  }
  // Without a readable name table, names_index_ 0 makes Section leave every name empty.
  if (elf_getshdrstrndx(elf_, &names_index_) != 0) names_index_ = 0;
}

ElfImage::~ElfImage() { elf_end(elf_); }

bool ElfImage::Is32Bit() const { return gelf_getclass(elf_) == ELFCLASS32; }

bool ElfImage::IsLittleEndian() const { return bytes_[EI_DATA] == ELFDATA2LSB; }

size_t ElfImage::SectionCount() const { return section_count_; }

std::optional<ElfImage::SectionHeader> ElfImage::Section(size_t index) const {
  if (index >= section_count_) return std::nullopt;
  Elf_Scn* section = elf_getscn(elf_, index);
  GElf_Shdr header;
  if (section == nullptr || gelf_getshdr(section, &header) == nullptr) return std::nullopt;
  SectionHeader result;
  result.Index = index;
  if (names_index_ != 0) {
    const char* name = elf_strptr(elf_, names_index_, header.sh_name);
    if (name != nullptr) result.Name = name;
  }
  result.Type = header.sh_type;
  result.Address = header.sh_addr;
  result.Size = header.sh_size;
  result.Link = header.sh_link;
  return result;
}

std::optional<std::span<const uint8_t>> ElfImage::Contents(size_t index) const {
  Elf_Scn* section = index < section_count_ ? elf_getscn(elf_, index) : nullptr;
  GElf_Shdr header;
  if (section == nullptr || gelf_getshdr(section, &header) == nullptr) {
    throw IndexOutOfRangeError();
  }
  // SHT_NOBITS sections such as .bss take no file bytes, so none is returned instead of bytes at a
  // meaningless offset.
  if (header.sh_type == SHT_NOBITS) return std::nullopt;
  const uint64_t size = bytes_.size();
  // Written as a subtraction so offset plus size cannot overflow: offset 900 and size 200 in a
  // 1000-byte file fail, as 200 > 1000 - 900.
  if (header.sh_offset > size || header.sh_size > size - header.sh_offset) {
    const auto named = Section(index);
    throw Exception("ELF section " +
                    (named && !named->Name.empty() ? named->Name : std::to_string(index)) +
                    " lies outside the file");
  }
  return std::span<const uint8_t>(bytes_.data() + header.sh_offset, header.sh_size);
}

std::vector<ElfImage::Symbol> ElfImage::Symbols(size_t symtab_index) const {
  Elf_Scn* section = symtab_index < section_count_ ? elf_getscn(elf_, symtab_index) : nullptr;
  GElf_Shdr header;
  if (section == nullptr || gelf_getshdr(section, &header) == nullptr) {
    throw IndexOutOfRangeError();
  }
  Elf_Data* data = elf_getdata(section, nullptr);
  if (data == nullptr) throw Exception("the ELF symbol table is damaged: " + LibelfError());
  // The count is the data size over the file size of one symbol entry for this ELF class; a zero
  // entry size yields no symbols.
  const size_t entry_size = gelf_fsize(elf_, ELF_T_SYM, 1, EV_CURRENT);
  const size_t count = entry_size == 0 ? 0 : data->d_size / entry_size;
  std::vector<Symbol> symbols;
  symbols.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    GElf_Sym entry;
    // A symbol libelf cannot read ends the list there, keeping the ones before it.
    if (gelf_getsym(data, static_cast<int>(i), &entry) == nullptr) break;
    Symbol symbol;
    // A name outside the string table leaves the symbol nameless: it can then match nothing.
    const char* name = elf_strptr(elf_, header.sh_link, entry.st_name);
    if (name != nullptr) symbol.Name = name;
    symbol.Value = static_cast<uint32_t>(entry.st_value);
    symbol.SectionIndex = entry.st_shndx;
    symbols.push_back(std::move(symbol));
  }
  return symbols;
}

}  // namespace ostrella
