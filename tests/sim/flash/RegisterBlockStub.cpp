/*
 * Backs every register with one 32-bit word, zero from construction and after Reset, and sends
 * each access through the byte-lane helpers so a narrow write changes only its own bytes of the
 * word.
 */
#include "tests/sim/flash/RegisterBlockStub.h"

#include <algorithm>

#include "core/Utils/Exceptions.h"
#include "tests/sim/flash/RegisterLanes.h"

namespace ostrella::sim {

RegisterBlockStub::RegisterBlockStub(uint32_t base, uint32_t size) : base_(base) {
  // The block must hold whole words, e.g. 0x400 bytes gives 256 words; a size of zero is refused.
  if (size == 0 || size % 4 != 0) throw ArgumentOutOfRangeError("size", "whole words only");
  words_.assign(size / 4, 0);
}

bool RegisterBlockStub::Read(uint32_t offset, unsigned size, uint32_t& value) {
  if (offset >= Size()) return false;
  value = FromLanes(words_[offset / 4], offset, size);
  return true;
}

bool RegisterBlockStub::Write(uint32_t offset, unsigned size, uint32_t value) {
  if (offset >= Size()) return false;
  uint32_t& word = words_[offset / 4];
  word = ToLanes(offset, size, value).Merge(word);
  return true;
}

void RegisterBlockStub::Reset() { std::fill(words_.begin(), words_.end(), 0); }

uint32_t RegisterBlockStub::Word(uint32_t offset) const {
  if (offset >= Size()) throw ArgumentOutOfRangeError("offset", "outside the block");
  return words_[offset / 4];
}

}  // namespace ostrella::sim
