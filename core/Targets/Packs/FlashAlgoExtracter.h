#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/Targets/FlashAlgo.h"
#include "core/Targets/Packs/ElfImage.h"

namespace ostrella {

// Turns an FLM file (a CMSIS flash algorithm as a 32-bit ELF image) into a FlashAlgo placed
// at the top of one RAM region: image, page buffers below it, stack below those. No state.
// ("Extracter" is the spelling the rest of the design uses, as in PackExtracter.)
class FlashAlgoExtracter {
 public:
  // The header word of every image: a breakpoint, then a branch back to it. Every routine
  // returns into it.
  static constexpr uint32_t kHeaderWord = 0xE7FDBE00;
  static constexpr uint32_t kNoRoutine = 0xFFFFFFFF;

  // `flm` is the whole file. Fails with "not enough memory space to fit flash algorithm"
  // when the region cannot hold the image and one page buffer, and with a text of the
  // reader for a file it cannot use.
  static FlashAlgo Load(std::span<const uint8_t> flm, uint32_t ram_start, uint32_t ram_size);

  // The first symbol of ".symtab" with exactly this name; none when there is none, when
  // ".symtab" is missing or not a symbol table, or when the image is not 32-bit.
  static std::optional<ElfImage::Symbol> GetSymbolEntry(const ElfImage& image,
                                                        std::string_view name);

  // The first section in header order with exactly this name, whatever its type.
  static std::optional<ElfImage::SectionHeader> GetSectionByName(const ElfImage& image,
                                                                 std::string_view name);
};

}  // namespace ostrella
