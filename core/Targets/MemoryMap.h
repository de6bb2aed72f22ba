#pragma once

#include <memory>
#include <vector>

#include "core/Targets/MemoryRegion.h"

namespace ostrella {

// A target's regions in their given order; the region objects are shared with the creator.
class MemoryMap {
 public:
  explicit MemoryMap(std::vector<std::shared_ptr<MemoryRegion>> regions);

  const std::vector<std::shared_ptr<MemoryRegion>>& Regions() const { return regions_; }

  // The target's flash region: the first region of type flash, or none.
  std::shared_ptr<FlashRegion> FirstFlashRegion() const;

 private:
  std::vector<std::shared_ptr<MemoryRegion>> regions_;
};

}  // namespace ostrella
