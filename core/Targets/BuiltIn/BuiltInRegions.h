/*
 * Builds shared flash and RAM region objects from a name, start and length, filling in the
 * inclusive end address; a flash region is always marked as boot memory.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/Targets/MemoryRegion.h"

namespace ostrella::builtin {

inline std::shared_ptr<FlashRegion> MakeFlashRegion(std::string name, uint32_t start,
                                                    uint32_t length,
                                                    std::shared_ptr<FlashAlgo> algo,
                                                    uint32_t sector_size, uint32_t page_size) {
  auto region = std::make_shared<FlashRegion>();
  region->Name = std::move(name);
  region->Start = start;
  region->Length = length;
  // End is the last address inside the region: start 0x08000000 with length 0x80000 gives
  // 0x0807FFFF, and a region reaching the top of the address space still ends at 0xFFFFFFFF
  // because the unsigned sum wraps.
  region->End = start + length - 1;
  region->Algo = std::move(algo);
  region->SectorSize = sector_size;
  region->PageSize = page_size;
  region->IsBootMemory = true;
  return region;
}

inline std::shared_ptr<RamRegion> MakeRamRegion(std::string name, uint32_t start, uint32_t length) {
  auto region = std::make_shared<RamRegion>();
  region->Name = std::move(name);
  region->Start = start;
  region->Length = length;
  region->End = start + length - 1;
  return region;
}

}  // namespace ostrella::builtin
