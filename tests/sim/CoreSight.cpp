/*
 * Models CoreSight debug components as a debugger reads them. ReadComponentId packs a ComponentId
 * into the PIDR and CIDR words at 0xFD0-0xFFC; CoreSightComponent::Read answers from that window
 * first and otherwise from its register map, giving zero for any offset not in the map, then
 * extracts the requested byte lane. Writes update the map unless the component is read-only or the
 * offset is in the ID window. RomEntry builds the entries a ROM table holds.
 */
#include "tests/sim/CoreSight.h"

namespace ostrella::sim {

namespace {
// Moves the addressed byte to the bottom and keeps `size` bytes; size 4 skips the mask because
// shifting 1u by 32 is undefined. For example, offset 0xFE5 with size 1 on the word 0x1234 gives
// 0x12.
uint32_t Lane(uint32_t word, uint32_t offset, unsigned size) {
  const uint32_t shifted = word >> ((offset & 3) * 8);
  return size == 4 ? shifted : shifted & ((1u << (size * 8)) - 1);
}
}  // namespace

bool ReadComponentId(const ComponentId& id, uint32_t offset, uint32_t& value) {
  switch (offset) {
    case 0xFD0:
      value = id.jep106_continuation & 0xFu;  // PIDR4: one 4 KiB block
      return true;
    case 0xFD4:
    case 0xFD8:
    case 0xFDC:
      value = 0;
      return true;
    case 0xFE0:
      value = id.part & 0xFF;
      return true;
    case 0xFE4:
      value = (id.jep106_id & 0xFu) << 4 | ((id.part >> 8) & 0xF);
      return true;
    case 0xFE8:
      // With revision 0 and the default identity 0x3B, bits 6:4 of the identity give 3, so the
      // register reads 0x0B.
      value = (id.revision & 0xFu) << 4 | 0x8 | ((id.jep106_id >> 4) & 0x7u);
      return true;
    case 0xFEC:
      value = 0;
      return true;
    case 0xFF0:
      value = 0x0D;
      return true;
    case 0xFF4:
      value = (id.component_class & 0xFu) << 4;
      return true;
    case 0xFF8:
      value = 0x05;
      return true;
    case 0xFFC:
      value = 0xB1;
      return true;
    default:
      return false;
  }
}

CoreSightComponent::CoreSightComponent(uint32_t base, ComponentId id,
                                       std::map<uint32_t, uint32_t> registers, bool writable)
    : base_(base), id_(id), registers_(std::move(registers)), writable_(writable) {}

bool CoreSightComponent::Read(uint32_t offset, unsigned size, uint32_t& value) {
  const uint32_t word_offset = offset & ~3u;
  uint32_t word = 0;
  if (!ReadComponentId(id_, word_offset, word)) {
    const auto found = registers_.find(word_offset);
    word = found == registers_.end() ? 0 : found->second;
  }
  value = Lane(word, offset, size);
  return true;
}

bool CoreSightComponent::Write(uint32_t offset, unsigned size, uint32_t value) {
  const uint32_t word_offset = offset & ~3u;
  // Refused writes still report success, so ROM tables and identification registers stay fixed
  // without a bus fault.
  if (!writable_ || word_offset >= 0xFD0) return true;
  uint32_t& word = registers_[word_offset];
  if (size == 4) {
    word = value;
  } else {
    const unsigned shift = (offset & 3) * 8;
    // For example, size 2 at offset 2 gives a shift of 16 and the mask 0xFFFF0000.
    const uint32_t mask = ((1u << (size * 8)) - 1) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
  }
  return true;
}

uint32_t CoreSightComponent::RomEntry(uint32_t table, uint32_t target, bool present) {
  // The offset is taken modulo 2^32, so a target below the table wraps around. For example, a
  // table at 0xE00E0000 with a target at 0xE00E1000 gives the entry 0x00001003.
  return ((target - table) & 0xFFFFF000u) | 0x2 | (present ? 0x1 : 0x0);
}

}  // namespace ostrella::sim
