#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/HidBackend.h"
#include "core/Probes/DapAccess/Interfaces/UsbBackend.h"
#include "tests/sim/ChipPresets.h"
#include "tests/sim/SimulatedProbe.h"
#include "tests/sim/flash/FlashSystems.h"
#include "tests/sim/usb/FakeHidBackend.h"
#include "tests/sim/usb/FakeUsbBackend.h"

namespace ostrella::testing {

// The chips of the presets with their flash systems.
enum class Board {
  Stm32F1,  // STM32F103 high density: 512 KiB flash, 64 KiB SRAM
  Stm32L4,  // STM32L471/L476: 1 MiB dual-bank flash, 96 + 32 KiB SRAM
  Stm32H7,  // STM32H743: 2 MiB flash, AXI SRAM at 0x24000000
};

// One simulated probe on the fake USB bus with a chip and its flash behind it.
struct SimBoard {
  std::string path;
  sim::ProbeFlavour flavour;
  std::unique_ptr<sim::FlashSystem> system;
  std::shared_ptr<sim::SimulatedProbe> probe;

  sim::FlashController& Flash() const { return system->Flash(); }
  sim::SimChip& Chip() const { return probe->Chip(); }
  std::vector<uint8_t> ReadFlash(uint32_t address, size_t length) const {
    return Flash().ReadFlash(address, length);
  }
};

// The process's USB as the product's probe enumeration sees it, with simulated probes plugged
// in: the fake libusb and hidapi are installed while the bench lives.
class SimBench {
 public:
  SimBench();
  ~SimBench();
  SimBench(const SimBench&) = delete;
  SimBench& operator=(const SimBench&) = delete;

  // Plugs a probe of the flavour in, wired to a new chip of the board. The flash starts out
  // holding older firmware, so that a sector an operation misses shows up.
  SimBoard& Plug(Board board, sim::ProbeFlavour flavour);

  sim::FakeUsbBackend& Usb() { return usb_; }
  sim::FakeHidBackend& Hid() { return hid_; }
  // The USB or HID side of a board, for its open handles and its failure switches.
  sim::FakeUsbDevice& UsbDevice(const SimBoard& board) { return usb_.Device(board.path); }
  sim::FakeHidDevice& HidDevice(const SimBoard& board) { return hid_.Device(board.path); }
  // How often the board's probe was opened, and whether a handle to it is still open.
  int Opens(const SimBoard& board);
  bool HeldOpen(const SimBoard& board);
  // The board disappears from the bus.
  void Unplug(const SimBoard& board);

 private:
  sim::FakeUsbBackend usb_;
  sim::FakeHidBackend hid_;
  ScopedUsbBackend usb_installed_;
  ScopedHidBackend hid_installed_;
  std::vector<std::unique_ptr<SimBoard>> boards_;
};

}  // namespace ostrella::testing
