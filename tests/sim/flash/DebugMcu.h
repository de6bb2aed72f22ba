#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/sim/Peripheral.h"

namespace ostrella::sim {

// Where a family's DBGMCU keeps what the rest of the chip needs from it.
struct DebugMcuLayout {
  uint32_t idcode;              // DBGMCU_IDCODE at offset 0: REV_ID and DEV_ID
  uint32_t size;                // bytes of the register block
  uint32_t iwdg_freeze_offset;  // the register holding the watchdog's debug freeze bit
  uint32_t iwdg_freeze_bit;
  // Non-zero: the block is a CoreSight component whose identification registers (at the top
  // of a 4 KiB block) name this ST part number, so that a ROM table can point at it.
  uint16_t coresight_part = 0;
};

// The MCU debug component (DBGMCU): the device identity code, read-only, and configuration
// registers that the debugger sets (low-power debug support, peripherals frozen while the
// core is halted). Its registers keep their values over a system reset; only a power-on reset
// clears them. Registers past the identity code are stored as written.
class DebugMcu final : public Peripheral {
 public:
  DebugMcu(uint32_t base, const DebugMcuLayout& layout);

  // The same registers seen at another address (the STM32H7 shows them on the system bus
  // and on the debug bus).
  std::shared_ptr<DebugMcu> AliasAt(uint32_t base) const;

  uint32_t Base() const override { return base_; }
  uint32_t Size() const override { return state_->layout.size; }
  bool Read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool Write(uint32_t offset, unsigned size, uint32_t value) override;

  uint32_t IdCode() const { return state_->layout.idcode; }
  bool WatchdogFrozenWhileHalted() const;

 private:
  struct State {
    DebugMcuLayout layout;
    std::vector<uint32_t> words;
  };

  DebugMcu(uint32_t base, std::shared_ptr<State> state);

  uint32_t base_;
  std::shared_ptr<State> state_;
};

}  // namespace ostrella::sim
