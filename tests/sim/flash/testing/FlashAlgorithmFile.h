/*
 * Reads an FLM file with libelf into a FlashAlgorithm. The PrgCode and PrgData section contents
 * are copied to their section addresses within an image of at most 64 KiB, and the function
 * symbols are collected from the symbol table. On errors it records a gtest failure and returns
 * whatever it has built so far, often an empty image, which callers reject with
 * ASSERT_FALSE(image.empty()). The file descriptor and the Elf handle are released by unique_ptr
 * deleters on every return path.
 */
#pragma once

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrella::sim::test {

// The loadable part of a vendor flash algorithm (an FLM file, ELF32): PrgCode and PrgData laid
// out at their section addresses from 0, and the routine symbols.
struct FlashAlgorithm {
  std::vector<uint8_t> image;
  std::map<std::string, uint32_t> symbols;
  uint32_t data_offset = 0;  // PrgData in the image: where the static base points
};

inline FlashAlgorithm ReadFlashAlgorithm(const std::filesystem::path& path) {
  constexpr size_t kMaxImage = 64 * 1024;
  FlashAlgorithm algorithm;
  // libelf requires a version to be set before elf_begin.
  EXPECT_NE(elf_version(EV_CURRENT), EV_NONE);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return algorithm;
  }
  // Closes the descriptor on every return; the Elf handle below is declared later, so it is ended
  // first.
  std::unique_ptr<int, void (*)(int*)> file(new int(fd), [](int* f) {
    close(*f);
    delete f;
  });
  std::unique_ptr<Elf, int (*)(Elf*)> elf(elf_begin(fd, ELF_C_READ, nullptr), &elf_end);
  size_t names = 0;
  if (!elf || elf_getshdrstrndx(elf.get(), &names) != 0) {
    ADD_FAILURE() << "not an ELF file: " << path;
    return algorithm;
  }
  for (Elf_Scn* section = elf_nextscn(elf.get(), nullptr); section != nullptr;
       section = elf_nextscn(elf.get(), section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) continue;
    const char* name = elf_strptr(elf.get(), names, header.sh_name);
    Elf_Data* data = elf_getdata(section, nullptr);
    if (name == nullptr || data == nullptr) continue;
    const std::string section_name(name);
    if (section_name == "PrgCode" || section_name == "PrgData") {
      // Written as a subtraction so that a huge sh_addr + sh_size cannot wrap. With sh_addr 0x100
      // and size 0x200, the section ends at 0x300, inside the limit.
      if (header.sh_addr > kMaxImage || kMaxImage - header.sh_addr < header.sh_size ||
          data->d_size < header.sh_size) {
        ADD_FAILURE() << section_name << " does not fit the image";
        continue;
      }
      // The static base for the routines points at PrgData.
      if (section_name == "PrgData") algorithm.data_offset = static_cast<uint32_t>(header.sh_addr);
      const size_t end = header.sh_addr + header.sh_size;
      // The image only grows, and gaps between sections stay zero.
      if (algorithm.image.size() < end) algorithm.image.resize(end, 0);
      // NOBITS sections have no file data, so their bytes stay zero.
      if (header.sh_type != SHT_NOBITS && header.sh_size > 0) {
        std::memcpy(algorithm.image.data() + header.sh_addr, data->d_buf, header.sh_size);
      }
    } else if (header.sh_type == SHT_SYMTAB && header.sh_entsize != 0) {
      const size_t count = header.sh_size / header.sh_entsize;
      for (size_t i = 0; i < count; ++i) {
        GElf_Sym symbol;
        if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
        // Symbol names come from the string table linked by sh_link; if a name appears twice, the
        // last value wins.
        const char* symbol_name = elf_strptr(elf.get(), header.sh_link, symbol.st_name);
        if (symbol_name != nullptr && GELF_ST_TYPE(symbol.st_info) == STT_FUNC) {
          algorithm.symbols[symbol_name] = static_cast<uint32_t>(symbol.st_value);
        }
      }
    }
  }
  return algorithm;
}

}  // namespace ostrella::sim::test
