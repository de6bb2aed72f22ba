#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/Targets/FlashAlgo.h"
#include "tests/sim/Peripheral.h"

struct uc_struct;

namespace ostrella::testing {

// A bare Cortex-M core in Unicorn with RAM and a few peripherals on its bus, enough to run a
// flash algorithm routine the way the runner calls it: arguments in r0-r3, r9 and sp set for
// Init only, lr at the image's header breakpoint, xPSR with the Thumb bit.
class AlgoEmulator {
 public:
  enum class Cpu { CortexM3, CortexM4 };

  // The RAM lies at ram_base (4 KiB aligned) and is ram_size bytes long.
  AlgoEmulator(Cpu cpu, uint32_t ram_base, uint32_t ram_size,
               std::vector<sim::Peripheral*> peripherals);
  ~AlgoEmulator();
  AlgoEmulator(const AlgoEmulator&) = delete;
  AlgoEmulator& operator=(const AlgoEmulator&) = delete;

  void WriteRam(uint32_t address, const std::vector<uint8_t>& bytes);
  void Load(const FlashAlgo& algo);

  // Runs a routine to the header breakpoint and gives r0. Fails the test (and gives none) when
  // the routine faults, touches an unmapped address or runs away.
  std::optional<uint32_t> Call(const FlashAlgo& algo, uint32_t entry,
                               std::vector<uint32_t> arguments, bool init);

  uint32_t Register(int reg) const;

 private:
  uc_struct* uc_ = nullptr;
  std::vector<sim::Peripheral*> peripherals_;
  bool bus_error_ = false;
  bool breakpoint_ = false;
  struct Window;
  std::vector<std::unique_ptr<Window>> windows_;
  friend struct AlgoEmulatorHooks;
};

}  // namespace ostrella::testing
