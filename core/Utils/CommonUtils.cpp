/*
 * Converts between 32-bit words and little-endian bytes, reads 16- and 32-bit fields with a bounds
 * check, compares three-element tuples, and reinterprets a byte-swapped word as a float; nothing
 * keeps state.
 */
#include "core/Utils/CommonUtils.h"

#include <bit>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace ostrella {

// For example, {1, 2, 3} against {1, 5, 0} stops at the middle element and gives -1.
int32_t CommonUtils::CompareTuples(const Triple& a, const Triple& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// The word 0x11223344 becomes the bytes 44 33 22 11.
std::vector<uint8_t> CommonUtils::U32leListToByteList(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (uint32_t w : words) {
    bytes.push_back(static_cast<uint8_t>(w));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
    bytes.push_back(static_cast<uint8_t>(w >> 16));
    bytes.push_back(static_cast<uint8_t>(w >> 24));
  }
  return bytes;
}

std::vector<uint32_t> CommonUtils::ByteListToU32leList(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> words;
  words.reserve(bytes.size() / 4);
  // Written as i + 4 <= size so that a trailing partial group is skipped; six bytes yield one
  // word.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    words.push_back(static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                    static_cast<uint32_t>(bytes[i + 2]) << 16 |
                    static_cast<uint32_t>(bytes[i + 3]) << 24);
  }
  return words;
}

namespace {

std::span<const uint8_t> Field(std::span<const uint8_t> bytes, size_t offset, size_t size) {
  // Checks offset first and then compares size with the bytes left, so offset + size is never
  // computed and cannot wrap.
  if (offset > bytes.size() || bytes.size() - offset < size) {
    throw std::out_of_range("a " + std::to_string(size) + "-byte field at " +
                            std::to_string(offset) + " past the end of " +
                            std::to_string(bytes.size()) + " bytes");
  }
  return bytes.subspan(offset, size);
}

}  // namespace

uint16_t CommonUtils::U16le(std::span<const uint8_t> bytes, size_t offset) {
  const std::span<const uint8_t> field = Field(bytes, offset, 2);
  return static_cast<uint16_t>(field[0] | field[1] << 8);
}

uint32_t CommonUtils::U32le(std::span<const uint8_t> bytes, size_t offset) {
  const std::span<const uint8_t> field = Field(bytes, offset, 4);
  return static_cast<uint32_t>(field[0]) | static_cast<uint32_t>(field[1]) << 8 |
         static_cast<uint32_t>(field[2]) << 16 | static_cast<uint32_t>(field[3]) << 24;
}

// For example, 0x0000803F swaps to 0x3F800000, which reads as 1.0f.
float CommonUtils::U32BEToFloat32BE(uint32_t value) {
  const uint32_t swapped =
      (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
  return std::bit_cast<float>(swapped);
}

}  // namespace ostrella
