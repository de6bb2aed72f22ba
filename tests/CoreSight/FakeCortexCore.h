#pragma once

#include <cstdint>
#include <deque>
#include <map>

#include "tests/CoreSight/FakeSwdTarget.h"

namespace ostrella::test {

// The debug registers of an ARMv7-M core on a FakeSwdTarget's bus: CPUID, AIRCR, DHCSR,
// DCRSR, DCRDR and DEMCR, with halting, a system reset that honours the reset vector catch,
// and core registers by DCRSR selector.
class FakeCortexCore {
 public:
  // Hooks itself into the target's memory-mapped registers; the target must outlive it.
  explicit FakeCortexCore(FakeSwdTarget& target);

  uint32_t cpuid = 0x410FC241;  // Cortex-M4 r0p1
  uint32_t mvfr0 = 0;           // without its optional FPU
  std::map<uint32_t, uint32_t> registers;
  bool halted = false;
  bool held_in_reset = false;
  bool lockup = false;
  bool sleeping = false;
  bool register_ready = true;
  uint32_t demcr = 0;
  // TRCENA cannot be set (a chip whose trace is fused off).
  bool trcena_stuck_clear = false;
  uint32_t vector_table = 0x08000000;
  int resets = 0;
  // Values handed out for DHCSR reads before the model's own.
  std::deque<uint32_t> scripted_dhcsr;

 private:
  std::optional<uint32_t> Read(uint32_t address);
  bool Write(uint32_t address, uint32_t value, int size);
  uint32_t Dhcsr();
  void SystemReset();

  FakeSwdTarget& target_;
  uint32_t dcrdr_ = 0;
  bool reset_sticky_ = false;
};

}  // namespace ostrella::test
