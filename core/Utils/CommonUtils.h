#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrella {

// Small conversions shared by the probe layers and flash programming. No state.
class CommonUtils {
 public:
  using Triple = std::array<int32_t, 3>;

  // -1, 0 or 1: the first differing element decides, compared as signed integers.
  static int32_t CompareTuples(const Triple& a, const Triple& b);
  // Four bytes per word, least significant first.
  static std::vector<uint8_t> U32leListToByteList(const std::vector<uint32_t>& words);
  // One word per whole group of four bytes; one to three trailing bytes are ignored.
  static std::vector<uint32_t> ByteListToU32leList(const std::vector<uint8_t>& bytes);
  // The number stored least significant byte first at `offset`; std::out_of_range where the
  // bytes end before it does.
  static uint16_t U16le(std::span<const uint8_t> bytes, size_t offset);
  static uint32_t U32le(std::span<const uint8_t> bytes, size_t offset);
  // The value's bytes reversed, then read as an IEEE 754 single: a float that arrived most
  // significant byte first. One of the word helpers; nothing in the tool needs it today (the
  // core reads s0-s31 as the IEEE value of the register word itself).
  static float U32BEToFloat32BE(uint32_t value);
};

}  // namespace ostrella
