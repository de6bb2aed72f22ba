#include "core/Targets/Packs/FlashAlgoExtracter.h"

#include <elf.h>

#include <string>
#include <vector>

#include "core/Logging/ConsoleSink.h"
#include "core/Targets/Packs/FlashDevice.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {
namespace {

constexpr int64_t kMinimumStackBytes = 512;

int64_t AlignDown16(int64_t address) { return address & ~int64_t{0xF}; }

// Contents of a PROGBITS section of that name; none when the first section of the name is
// of another type or there is no such section.
std::optional<std::span<const uint8_t>> ProgbitsContents(const ElfImage& image,
                                                         const ElfImage::SectionHeader* header) {
  if (header == nullptr || header->Type != SHT_PROGBITS) return std::nullopt;
  return image.Contents(header->Index);
}

void AppendWords(std::vector<uint32_t>& words, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    words.push_back(static_cast<uint32_t>(bytes[i]) | (static_cast<uint32_t>(bytes[i + 1]) << 8) |
                    (static_cast<uint32_t>(bytes[i + 2]) << 16) |
                    (static_cast<uint32_t>(bytes[i + 3]) << 24));
  }
}

// The device's sector runs as absolute addresses, up to the end marker. A table that does not
// describe sectors one after the other inside the device is left out: the runner then erases
// by the first sector size, as before.
void FillSectorRuns(FlashAlgo& algo, const FlashDevice& device) {
  constexpr uint32_t kEndMarker = 0xFFFFFFFF;
  const uint64_t end = uint64_t{device.DevAdr} + device.szDev;
  std::vector<FlashSectorRun> runs;
  for (const FlashSectors& entry : device.sectors) {
    if (entry.szSector == kEndMarker && entry.AddrSector == kEndMarker) break;
    const uint64_t start = uint64_t{device.DevAdr} + entry.AddrSector;
    const bool follows = runs.empty() ? entry.AddrSector == 0 : start > runs.back().Start;
    if (entry.szSector == 0 || !follows || start >= end) return;
    runs.push_back({static_cast<uint32_t>(start), entry.szSector});
  }
  if (runs.empty()) return;
  algo.SectorRuns = std::move(runs);
  algo.SectorsEnd = end;
}

uint32_t RequiredSymbol(const ElfImage& image, const char* name) {
  const auto symbol = FlashAlgoExtracter::GetSymbolEntry(image, name);
  if (!symbol) throw Exception(std::string("symbol ") + name + " not found in the flash algorithm");
  return symbol->Value;
}

}  // namespace

std::optional<ElfImage::Symbol> FlashAlgoExtracter::GetSymbolEntry(const ElfImage& image,
                                                                   std::string_view name) {
  if (!image.Is32Bit()) return std::nullopt;
  const auto symtab = GetSectionByName(image, ".symtab");
  if (!symtab || symtab->Type != SHT_SYMTAB) return std::nullopt;
  for (auto& symbol : image.Symbols(symtab->Index)) {
    if (symbol.Name == name) return std::move(symbol);
  }
  return std::nullopt;
}

std::optional<ElfImage::SectionHeader> FlashAlgoExtracter::GetSectionByName(const ElfImage& image,
                                                                            std::string_view name) {
  for (size_t i = 0; i < image.SectionCount(); ++i) {
    auto header = image.Section(i);
    if (header && header->Name == name) return header;
  }
  return std::nullopt;
}

FlashAlgo FlashAlgoExtracter::Load(std::span<const uint8_t> flm, uint32_t ram_start,
                                   uint32_t ram_size) {
  const ElfImage image(flm);
  if (!image.Is32Bit()) throw Exception("the flash algorithm is not a 32-bit ELF image");
  if (!image.IsLittleEndian())
    throw Exception("the flash algorithm is not a little-endian ELF image");
  const auto symtab = GetSectionByName(image, ".symtab");
  if (!symtab || symtab->Type != SHT_SYMTAB) {
    throw Exception("the flash algorithm has no symbol table");
  }

  const auto device_symbol = GetSymbolEntry(image, "FlashDevice");
  if (!device_symbol) throw Exception("symbol FlashDevice not found in the flash algorithm");
  const uint16_t device_index = device_symbol->SectionIndex;
  const auto device_section = device_index == SHN_UNDEF || device_index >= SHN_LORESERVE
                                  ? std::nullopt
                                  : image.Section(device_index);
  if (!device_section) throw Exception("symbol FlashDevice points at no section");
  const auto device_bytes = image.Contents(device_section->Index);
  if (!device_bytes) {
    WritePlainConsoleLine("bytes null");
    throw Exception("the FlashDevice section has no contents");
  }

  const uint32_t init = RequiredSymbol(image, "Init");
  const uint32_t uninit = RequiredSymbol(image, "UnInit");
  const uint32_t erase_sector = RequiredSymbol(image, "EraseSector");
  const uint32_t program_page = RequiredSymbol(image, "ProgramPage");
  const auto erase_chip = GetSymbolEntry(image, "EraseChip");

  const FlashDevice device = FlashDevice::Parse(*device_bytes);

  const auto code_header = GetSectionByName(image, "PrgCode");
  const auto data_header = GetSectionByName(image, "PrgData");
  const auto code = ProgbitsContents(image, code_header ? &*code_header : nullptr);
  const auto data = ProgbitsContents(image, data_header ? &*data_header : nullptr);
  if (!data) throw Exception("section PrgData not found in the flash algorithm");

  std::vector<uint32_t> words{kHeaderWord};
  if (code) AppendWords(words, *code);
  AppendWords(words, *data);
  const int64_t image_bytes = 4 * static_cast<int64_t>(words.size());

  // Signed 64-bit from here on: an address below the region must stay below it, not wrap
  // round to the top of the address space and pass the checks.
  const int64_t start = ram_start;
  const int64_t top = static_cast<uint32_t>(ram_start + ram_size);
  const int64_t page = device.szPage;
  const int64_t load_address = top - image_bytes;
  const int64_t first_unaligned = load_address - page;
  const int64_t first_buffer = AlignDown16(first_unaligned);
  if (first_unaligned < start || first_buffer < start) {
    throw Exception("not enough memory space to fit flash algorithm");
  }
  const int64_t second_unaligned = first_buffer - page;
  const int64_t second_buffer = AlignDown16(second_unaligned);
  const bool two_buffers = second_unaligned >= start && second_buffer >= start + kMinimumStackBytes;

  const auto load = static_cast<uint32_t>(load_address);
  const uint32_t code_start = load + 4;
  FlashAlgo algo;
  algo.Instructions = std::move(words);
  algo.LoadAddress = load;
  algo.PcInit = code_start + init;
  algo.PcUnInit = code_start + uninit;
  algo.PcEraseSector = code_start + erase_sector;
  algo.PcProgramPage = code_start + program_page;
  algo.PcEraseAll = erase_chip ? code_start + erase_chip->Value : kNoRoutine;
  algo.PageBuffers.push_back(static_cast<uint32_t>(first_buffer));
  if (two_buffers) algo.PageBuffers.push_back(static_cast<uint32_t>(second_buffer));
  algo.BeginData = static_cast<uint32_t>(first_buffer);
  algo.BeginStack = algo.PageBuffers.back();
  algo.EndStack = 0xFFFFFFFF;
  algo.StaticBase = code_start + static_cast<uint32_t>(data_header->Address);
  algo.PageSize = device.szPage;
  algo.SectorSize = device.sectors[0].szSector;
  algo.MinProgramLength = device.szPage;
  algo.AnalyzerSupported = false;
  algo.ProgramPageTimeoutMs = device.toProg;
  algo.EraseSectorTimeoutMs = device.toErase;
  algo.ErasedValue = device.valEmpty;
  FillSectorRuns(algo, device);
  return algo;
}

}  // namespace ostrella
