#pragma once

#include "tests/sim/SimChip.h"

namespace ostrella::sim {

// The chips this system programs, as the debugger sees them.
enum class Preset {
  Stm32F103Rc,  // Cortex-M3, 512 KiB flash, 64 KiB SRAM
  Stm32L471,    // Cortex-M4F, 1 MiB dual-bank flash, SRAM1 96 KiB, SRAM2 32 KiB
  Stm32H743,    // Cortex-M7, 2 MiB flash, DTCM 128 KiB, AXI SRAM 512 KiB
};

// Debug port, access ports, RAM and the flash system (flash array and its boot alias, flash
// controller, watchdog, DBGMCU) of a preset, as shipped: flash erased, no protection, software
// watchdog. A test wanting other flash options replaces `flash` before building the chip.
ChipConfig PresetConfig(Preset preset);

// Memory facts of the presets, for tests that place code and data.
inline constexpr uint32_t kFlashBase = 0x08000000;
inline constexpr uint32_t kSramBase = 0x20000000;

}  // namespace ostrella::sim
