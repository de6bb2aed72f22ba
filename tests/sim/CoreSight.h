#pragma once

#include <cstdint>
#include <map>

#include "tests/sim/Peripheral.h"

namespace ostrella::sim {

// The CoreSight identification block at the top of every 4 KiB component (PIDR4-7, PIDR0-3,
// CIDR0-3).
struct ComponentId {
  uint16_t part = 0;
  // 0x1 ROM table, 0x9 CoreSight, 0xE generic IP (SCS, DWT, ...), 0xF system component
  uint8_t component_class = 0xE;
  uint8_t revision = 0;
  // The designer's JEP106 code: continuation count and identity (ARM: 4 and 0x3B).
  uint8_t jep106_continuation = 0x4;
  uint8_t jep106_id = 0x3B;
};

// Reads an identification register at `offset` (0xFD0-0xFFC); false outside that window.
bool ReadComponentId(const ComponentId& id, uint32_t offset, uint32_t& value);

// A 4 KiB debug component: identification registers plus plain registers that hold what is
// written (DWT, FPB, ITM, TPIU as a debugger sees them while nothing traces). A ROM table is a
// read-only component whose registers are its entries.
class CoreSightComponent final : public Peripheral {
 public:
  CoreSightComponent(uint32_t base, ComponentId id, std::map<uint32_t, uint32_t> registers,
                     bool writable = true);

  uint32_t Base() const override { return base_; }
  uint32_t Size() const override { return 0x1000; }
  bool Read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool Write(uint32_t offset, unsigned size, uint32_t value) override;
  void Reset() override {}

  // A ROM table entry pointing at the component at `target` from the table at `table`.
  static uint32_t RomEntry(uint32_t table, uint32_t target, bool present = true);

 private:
  uint32_t base_;
  ComponentId id_;
  std::map<uint32_t, uint32_t> registers_;
  bool writable_;
};

}  // namespace ostrella::sim
