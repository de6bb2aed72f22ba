#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/Targets/FlashAlgo.h"

namespace ostrella {

// An address range. The three fields are set independently by the creator; End is inclusive.
struct MemoryRangeBase {
  uint32_t Start = 0;
  uint32_t End = 0;
  uint32_t Length = 0;
};

struct MemoryRegion : MemoryRangeBase {
  static constexpr int32_t kFlash = 0;
  static constexpr int32_t kRam = 1;

  virtual ~MemoryRegion() = default;

  int32_t Type = kFlash;
  std::string Name;

 protected:
  explicit MemoryRegion(int32_t type) : Type(type) {}
};

struct FlashRegion final : MemoryRegion {
  FlashRegion() : MemoryRegion(kFlash) {}

  // In a target's first flash region this is the target's own algorithm object.
  std::shared_ptr<const FlashAlgo> Algo;
  uint32_t SectorSize = 0;
  uint32_t PageSize = 0;
  bool IsBootMemory = false;
};

struct RamRegion final : MemoryRegion {
  RamRegion() : MemoryRegion(kRam) {}
};

}  // namespace ostrella
