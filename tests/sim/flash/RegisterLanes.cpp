/*
 * Places a narrow or full bus access into the byte lanes of a 32-bit register, or takes it back
 * out, using the low two offset bits.
 */
#include "tests/sim/flash/RegisterLanes.h"

namespace ostrella::sim {

LaneWrite ToLanes(uint32_t offset, unsigned size, uint32_t value) {
  const unsigned shift = (offset & 3u) * 8u;
  // Size 2 at offset 2 gives shift 16, value mask 0xFFFF and lane mask 0xFFFF0000; sizes of 4 or
  // more skip the shift so 1u is never shifted by 32.
  const uint32_t width_mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u);
  return LaneWrite{(value & width_mask) << shift, width_mask << shift};
}

uint32_t FromLanes(uint32_t word, uint32_t offset, unsigned size) {
  const unsigned shift = (offset & 3u) * 8u;
  const uint32_t width_mask = size >= 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u);
  return (word >> shift) & width_mask;
}

}  // namespace ostrella::sim
