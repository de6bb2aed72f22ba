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

// The kind of a region; the numbers are the ones the memory model gives the kinds.
enum class MemoryType : int32_t { Flash = 0, Ram = 1 };

struct MemoryRegion : MemoryRangeBase {
  virtual ~MemoryRegion() = default;

  MemoryType Type = MemoryType::Flash;
  std::string Name;

 protected:
  explicit MemoryRegion(MemoryType type) : Type(type) {}
};

struct FlashRegion final : MemoryRegion {
  FlashRegion() : MemoryRegion(MemoryType::Flash) {}

  // In a target's first flash region this is the target's own algorithm object.
  std::shared_ptr<const FlashAlgo> Algo;
  uint32_t SectorSize = 0;
  uint32_t PageSize = 0;
  bool IsBootMemory = false;
};

struct RamRegion final : MemoryRegion {
  RamRegion() : MemoryRegion(MemoryType::Ram) {}
};

}  // namespace ostrella
