/*
 * Keeps a target's regions in their order and finds the first flash region among them.
 */
#include "core/Targets/MemoryMap.h"

#include <utility>

namespace ostrella {

MemoryMap::MemoryMap(std::vector<std::shared_ptr<MemoryRegion>> regions)
    : regions_(std::move(regions)) {}

std::shared_ptr<FlashRegion> MemoryMap::FirstFlashRegion() const {
  for (const auto& region : regions_) {
    // Null entries are skipped rather than dereferenced.
    if (region && region->Type == MemoryType::Flash) {
      return std::dynamic_pointer_cast<FlashRegion>(region);
    }
  }
  return nullptr;
}

}  // namespace ostrella
