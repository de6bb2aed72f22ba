#pragma once

#include <cstdint>

namespace ostrella::sim {

// A register write as the byte lanes of the bus deliver it: the value placed in its lanes and
// the mask of the lanes written. Narrow writes leave the other lanes of a register alone.
struct LaneWrite {
  uint32_t value;
  uint32_t mask;
  bool Full() const { return mask == 0xFFFFFFFFu; }
  uint32_t Merge(uint32_t current) const { return (current & ~mask) | (value & mask); }
};
LaneWrite ToLanes(uint32_t offset, unsigned size, uint32_t value);
// The bytes that a read of `size` at `offset` returns from the 32-bit register holding it.
uint32_t FromLanes(uint32_t word, uint32_t offset, unsigned size);

}  // namespace ostrella::sim
