#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ostrella {

// One run of equally sized sectors in an FLM device description.
struct FlashSectors {
  uint32_t szSector = 0;    // sector size in bytes
  uint32_t AddrSector = 0;  // start of the run, relative to the device start
};

// The device description record that an FLM file carries under the symbol "FlashDevice"
// (little-endian, 4256 bytes). Only szPage and the first sector size drive programming.
struct FlashDevice {
  static constexpr size_t kRecordSize = 4256;
  static constexpr size_t kSectorCount = 512;

  uint16_t Vers = 0;
  std::string DevName;
  uint16_t DevType = 0;
  uint32_t DevAdr = 0;
  uint32_t szDev = 0;
  uint32_t szPage = 0;
  uint32_t Res = 0;
  uint8_t valEmpty = 0;
  uint32_t toProg = 0;
  uint32_t toErase = 0;
  std::array<FlashSectors, kSectorCount> sectors{};

  // Reads the record from the start of its section. A section that ends before the first
  // sector entry is rejected; bytes missing after it read as zero. A name without its zero
  // byte keeps all 128 bytes.
  static FlashDevice Parse(std::span<const uint8_t> section);
};

}  // namespace ostrella
