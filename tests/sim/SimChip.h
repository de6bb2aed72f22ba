#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/common/VirtualClock.h"
#include "tests/sim/CortexCore.h"
#include "tests/sim/MemAp.h"
#include "tests/sim/MemoryBus.h"
#include "tests/sim/Peripheral.h"
#include "tests/sim/SwDp.h"
#include "tests/sim/flash/FlashSystems.h"

namespace ostrella::sim {

class SystemControlSpace;

// One access port of a chip: a MEM-AP on the system bus (the core's view), a MEM-AP on the
// separate debug APB bus, or a JTAG-AP.
struct AccessPortDef {
  enum class Kind { SystemMemAp, DebugMemAp, JtagAp };
  uint8_t apsel = 0;
  Kind kind = Kind::SystemMemAp;
  MemAp::Config mem;
  uint32_t jtag_idr = 0x24760010;
};

struct ChipConfig {
  struct Ram {
    uint32_t base;
    uint32_t size;
  };
  struct RamAlias {
    uint32_t base;
    uint32_t original_base;
  };
  struct Alias {
    uint32_t base;
    uint32_t size;
    uint32_t target;
  };

  std::string name = "chip";
  SwDp::Config dp;
  CortexCore::Config core;
  std::vector<Ram> ram;
  std::vector<RamAlias> ram_aliases;
  std::vector<Alias> aliases;
  // Flash arrays, flash controllers, watchdogs, DBGMCU... anything memory-mapped.
  std::vector<std::shared_ptr<Peripheral>> peripherals;
  // Peripherals reached only through a debug APB access port.
  std::vector<std::shared_ptr<Peripheral>> debug_peripherals;
  // The flash side: array, controller, watchdog, DBGMCU; the chip maps its peripherals and
  // wires its resets and the core's halts. One chip per flash system.
  std::shared_ptr<FlashSystem> flash;
  std::vector<AccessPortDef> access_ports = {AccessPortDef{}};
  // The ROM table the core's MEM-AP BASE points at, with the core's debug components.
  uint32_t rom_table = 0xE00FF000;
  // How long a system reset (SYSRESETREQ, a watchdog) holds the core: an STM32's reset pulse
  // generator stretches every internal reset to at least 20 us.
  std::chrono::nanoseconds reset_pulse{20'000};
};

// The simulated chip: debug port and access ports in front of a bus with RAM, peripherals and
// the Cortex-M core's System Control Space; the core runs as simulated time passes.
class SimChip {
 public:
  explicit SimChip(ChipConfig config, VirtualClock& clock = TestClock());
  ~SimChip();
  SimChip(const SimChip&) = delete;
  SimChip& operator=(const SimChip&) = delete;

  const ChipConfig& Config() const { return config_; }
  SwDp& Dp() { return *dp_; }
  MemoryBus& Bus() { return bus_; }
  MemoryBus& DebugBus() { return debug_bus_; }
  CortexCore& Core() { return *core_; }
  MemAp* MemoryAccessPort(uint8_t apsel);
  bool HasFlash() const { return flash_ != nullptr; }
  // The flash system, for tests that look at the cells, inject faults or read counters.
  // Throws when the chip has none.
  FlashSystem& Flash();

  // Lets the chip run up to the clock's present (the probe calls it on every exchange).
  void Synchronize() { CatchUp(clock_.Now()); }
  void CatchUp(Clock::TimePoint until);
  // Advances the clock and lets the chip run that long.
  void RunFor(std::chrono::nanoseconds duration);
  Clock::TimePoint Now() const { return now_; }

  // A system reset (SYSRESETREQ, watchdog): core and peripherals, the debug logic kept. The
  // peripherals reset at once; the core is held for the reset pulse, then starts.
  void SystemReset();
  // A reset requested from a peripheral (a watchdog expiring, an option byte reload) or by the
  // core itself: done at once, or as soon as the core's current instruction or wait is over
  // when the core is running.
  void RequestSystemReset();
  // The nRESET pin: low holds core and peripherals in reset; high lets them start.
  void SetResetPin(bool asserted);
  bool ResetPinAsserted() const { return reset_pin_; }

  // Direct inspection for assertions, bypassing the debug port. Throws on a bus error.
  std::vector<uint8_t> ReadMemory(uint32_t address, uint32_t length);
  void WriteMemory(uint32_t address, std::span<const uint8_t> bytes);
  uint32_t ReadWord(uint32_t address);
  void WriteWord(uint32_t address, uint32_t value);

 private:
  void BuildDebugComponents();
  void WireFlash();

  ChipConfig config_;
  VirtualClock& clock_;
  MemoryBus bus_;
  MemoryBus debug_bus_;
  std::unique_ptr<CortexCore> core_;
  std::shared_ptr<SystemControlSpace> scs_;
  std::shared_ptr<FlashSystem> flash_;
  std::unique_ptr<SwDp> dp_;
  std::vector<std::unique_ptr<AccessPort>> aps_;
  std::vector<std::pair<uint8_t, MemAp*>> mem_aps_;
  Clock::TimePoint now_;
  bool running_ = false;
  bool reset_pending_ = false;
  bool reset_pin_ = false;
  std::optional<Clock::TimePoint> reset_pulse_end_;
};

}  // namespace ostrella::sim
