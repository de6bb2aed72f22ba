/*
 * Models the DBGMCU register block, keeping its layout and register words in a State shared
 * between every alias, so a block made by AliasAt reads and writes the same words at another base.
 * The constructor rejects layouts that do not fit the block. Offset 0 reads as the identity code;
 * when a CoreSight part is configured, the identification registers are answered too; every other
 * word is stored as written.
 */
#include "tests/sim/flash/DebugMcu.h"

#include <utility>

#include "core/Utils/Exceptions.h"
#include "tests/sim/CoreSight.h"
#include "tests/sim/flash/RegisterLanes.h"

namespace ostrella::sim {

DebugMcu::DebugMcu(uint32_t base, const DebugMcuLayout& layout) : base_(base) {
  // The block must hold the identity word plus at least one more, and a CoreSight block must be
  // exactly 4 KiB so that its identification registers sit at the top.
  if (layout.size < 8 || layout.size % 4 != 0 || layout.iwdg_freeze_offset % 4 != 0 ||
      layout.iwdg_freeze_offset >= layout.size ||
      (layout.coresight_part != 0 && layout.size != 0x1000)) {
    throw ArgumentError("The DBGMCU layout does not fit its register block");
  }
  state_ = std::make_shared<State>(State{layout, std::vector<uint32_t>(layout.size / 4, 0)});
}

DebugMcu::DebugMcu(uint32_t base, std::shared_ptr<State> state)
    : base_(base), state_(std::move(state)) {}

std::shared_ptr<DebugMcu> DebugMcu::AliasAt(uint32_t base) const {
  // Built with new because the sharing constructor is private, out of reach of make_shared.
  return std::shared_ptr<DebugMcu>(new DebugMcu(base, state_));
}

bool DebugMcu::Read(uint32_t offset, unsigned size, uint32_t& value) {
  if (offset >= Size()) return false;
  // STMicroelectronics: JEP106 identity 0x20, no continuation; a system component (class 0xF).
  const ComponentId coresight{state_->layout.coresight_part, 0xF, 0, 0x0, 0x20};
  uint32_t word = 0;
  // Without a CoreSight part, or at an offset that is not an identification register, the stored
  // word is used.
  if (state_->layout.coresight_part == 0 || !ReadComponentId(coresight, offset & ~3u, word)) {
    word = offset < 4 ? IdCode() : state_->words[offset / 4];
  }
  value = FromLanes(word, offset, size);
  return true;
}

bool DebugMcu::Write(uint32_t offset, unsigned size, uint32_t value) {
  if (offset >= Size()) return false;
  // The identity code and the identification registers are read-only.
  if (offset < 4 || (state_->layout.coresight_part != 0 && offset >= 0xFD0)) return true;
  uint32_t& word = state_->words[offset / 4];
  // A narrow write replaces only the bytes it covers and keeps the rest of the word.
  word = ToLanes(offset, size, value).Merge(word);
  return true;
}

bool DebugMcu::WatchdogFrozenWhileHalted() const {
  return (state_->words[state_->layout.iwdg_freeze_offset / 4] & state_->layout.iwdg_freeze_bit) !=
         0;
}

}  // namespace ostrella::sim
