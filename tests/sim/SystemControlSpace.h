#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "tests/sim/CortexCore.h"
#include "tests/sim/Peripheral.h"

namespace ostrella::sim {

// The System Control Space at 0xE000E000 as the debugger and the core see it: CPUID, AIRCR,
// the debug registers (DHCSR, DCRSR, DCRDR, DEMCR, DFSR) and plain storage for the rest of the
// SCB and NVIC. A system reset request goes to the chip, which resets core and peripherals.
class SystemControlSpace final : public Peripheral {
 public:
  static constexpr uint32_t kBase = 0xE000E000;

  explicit SystemControlSpace(std::function<void()> system_reset);
  // The core exists only after the bus that holds this block is complete.
  void Bind(CortexCore& core) { core_ = &core; }

  uint32_t Base() const override { return kBase; }
  uint32_t Size() const override { return 0x1000; }
  bool Read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool Write(uint32_t offset, unsigned size, uint32_t value) override;
  void Reset() override;

  static uint32_t CpuId(CoreType type);

 private:
  uint32_t ReadWord(uint32_t offset);
  void WriteWord(uint32_t offset, uint32_t value);

  CortexCore* core_ = nullptr;
  std::function<void()> system_reset_;
  std::array<uint32_t, 0x400> storage_{};
  uint32_t prigroup_ = 0;
};

}  // namespace ostrella::sim
