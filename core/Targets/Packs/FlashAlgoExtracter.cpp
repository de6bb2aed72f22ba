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
  algo.SectorRuns = std::move(runs);
}

uint32_t RequiredSymbol(const ElfImage& image, const char* name) {
  const auto symbol = FlashAlgoExtracter::GetSymbolEntry(image, name);
  if (!symbol) throw Exception(std::string("symbol ") + name + " not found in the flash algorithm");
  return symbol->Value;
}

// An image of the kind every FLM is: 32-bit, little-endian, with a symbol table.
void CheckImageKind(const ElfImage& image) {
  if (!image.Is32Bit()) throw Exception("the flash algorithm is not a 32-bit ELF image");
  if (!image.IsLittleEndian()) {
    throw Exception("the flash algorithm is not a little-endian ELF image");
  }
  const auto symtab = FlashAlgoExtracter::GetSectionByName(image, ".symtab");
  if (!symtab || symtab->Type != SHT_SYMTAB) {
    throw Exception("the flash algorithm has no symbol table");
  }
}

// The contents of the section that the FlashDevice symbol lies in.
std::span<const uint8_t> FlashDeviceSection(const ElfImage& image) {
  const auto symbol = FlashAlgoExtracter::GetSymbolEntry(image, "FlashDevice");
  if (!symbol) throw Exception("symbol FlashDevice not found in the flash algorithm");
  const uint16_t index = symbol->SectionIndex;
  const auto section =
      index == SHN_UNDEF || index >= SHN_LORESERVE ? std::nullopt : image.Section(index);
  if (!section) throw Exception("symbol FlashDevice points at no section");
  const auto bytes = image.Contents(section->Index);
  if (!bytes) {
    WritePlainConsoleLine("bytes null");
    throw Exception("the FlashDevice section has no contents");
  }
  return *bytes;
}

// Each routine's offset from the start of the code; EraseChip may be absent.
struct RoutineOffsets {
  uint32_t Init;
  uint32_t UnInit;
  uint32_t EraseSector;
  uint32_t ProgramPage;
  std::optional<uint32_t> EraseChip;
};

RoutineOffsets ReadRoutineOffsets(const ElfImage& image) {
  RoutineOffsets offsets{.Init = RequiredSymbol(image, "Init"),
                         .UnInit = RequiredSymbol(image, "UnInit"),
                         .EraseSector = RequiredSymbol(image, "EraseSector"),
                         .ProgramPage = RequiredSymbol(image, "ProgramPage"),
                         .EraseChip = std::nullopt};
  if (const auto erase_chip = FlashAlgoExtracter::GetSymbolEntry(image, "EraseChip")) {
    offsets.EraseChip = erase_chip->Value;
  }
  return offsets;
}

// What goes into target RAM: the header word, then PrgCode (when there is one) and PrgData;
// and the address PrgData is linked at, which the static base is counted from.
struct LoadImage {
  std::vector<uint32_t> Words;
  uint32_t DataAddress = 0;
};

LoadImage ReadLoadImage(const ElfImage& image) {
  const auto code_header = FlashAlgoExtracter::GetSectionByName(image, "PrgCode");
  const auto data_header = FlashAlgoExtracter::GetSectionByName(image, "PrgData");
  const auto code = ProgbitsContents(image, code_header ? &*code_header : nullptr);
  const auto data = ProgbitsContents(image, data_header ? &*data_header : nullptr);
  if (!data) throw Exception("section PrgData not found in the flash algorithm");

  LoadImage result;
  result.Words.push_back(FlashAlgoExtracter::kHeaderWord);
  if (code) AppendWords(result.Words, *code);
  AppendWords(result.Words, *data);
  result.DataAddress = static_cast<uint32_t>(data_header->Address);
  return result;
}

// The image at the top of the RAM region, one page buffer below it and a second below that
// when room is left for the stack under it; the stack grows down from the last buffer.
struct Placement {
  uint32_t LoadAddress = 0;
  std::vector<uint32_t> PageBuffers;
};

Placement PlaceAtTop(uint32_t ram_start, uint32_t ram_size, int64_t image_bytes,
                     uint32_t page_size) {
  // Signed 64-bit from here on: an address below the region must stay below it, not wrap
  // round to the top of the address space and pass the checks.
  const int64_t start = ram_start;
  const int64_t top = static_cast<uint32_t>(ram_start + ram_size);
  const int64_t page = page_size;
  const int64_t load_address = top - image_bytes;
  const int64_t first_unaligned = load_address - page;
  const int64_t first_buffer = AlignDown16(first_unaligned);
  if (first_unaligned < start || first_buffer < start) {
    throw Exception("not enough memory space to fit flash algorithm");
  }
  const int64_t second_unaligned = first_buffer - page;
  const int64_t second_buffer = AlignDown16(second_unaligned);
  const bool two_buffers = second_unaligned >= start && second_buffer >= start + kMinimumStackBytes;

  Placement placement;
  placement.LoadAddress = static_cast<uint32_t>(load_address);
  placement.PageBuffers.push_back(static_cast<uint32_t>(first_buffer));
  if (two_buffers) placement.PageBuffers.push_back(static_cast<uint32_t>(second_buffer));
  return placement;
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
  CheckImageKind(image);
  const std::span<const uint8_t> device_bytes = FlashDeviceSection(image);
  const RoutineOffsets offsets = ReadRoutineOffsets(image);
  const FlashDevice device = FlashDevice::Parse(device_bytes);
  LoadImage load_image = ReadLoadImage(image);
  Placement placement = PlaceAtTop(
      ram_start, ram_size, 4 * static_cast<int64_t>(load_image.Words.size()), device.szPage);

  const uint32_t code_start = placement.LoadAddress + 4;
  FlashAlgo algo;
  algo.Instructions = std::move(load_image.Words);
  algo.LoadAddress = placement.LoadAddress;
  algo.PcInit = code_start + offsets.Init;
  algo.PcUnInit = code_start + offsets.UnInit;
  algo.PcEraseSector = code_start + offsets.EraseSector;
  algo.PcProgramPage = code_start + offsets.ProgramPage;
  algo.PcEraseAll = offsets.EraseChip ? code_start + *offsets.EraseChip : kNoRoutine;
  algo.PageBuffers = std::move(placement.PageBuffers);
  algo.BeginData = algo.PageBuffers.front();
  algo.BeginStack = algo.PageBuffers.back();
  algo.EndStack = 0xFFFFFFFF;
  algo.StaticBase = code_start + load_image.DataAddress;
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
