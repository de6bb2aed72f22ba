#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "shared/FlashOperationService.h"
#include "tests/sim/ChipPresets.h"
#include "tests/sim/SimulatedProbe.h"
#include "tests/sim/usb/SimulatedUsb.h"

namespace ostrella::test {

// One simulated probe on the simulated USB, with its chip and the chip's flash behind it.
struct SimBoard {
  sim::SimulatedProbe* probe = nullptr;
  std::string path;  // where the fake USB or HID table lists it

  sim::ProbeFlavour Flavour() const { return probe->Config().flavour; }
  sim::SimChip& Chip() const { return probe->Chip(); }
  sim::FlashController& Flash() const { return probe->Chip().Flash().Flash(); }
  std::vector<uint8_t> ReadFlash(uint32_t address, size_t length) const {
    return Flash().ReadFlash(address, length);
  }
};

// The process's USB as the product's probe enumeration sees it, with simulated probes plugged
// in, and what a test asks of a plugged probe's USB side.
class SimBench {
 public:
  // Plugs a probe of the flavour in, wired to a new chip of the preset. The flash starts out
  // holding older firmware, so that a sector an operation misses shows up.
  SimBoard& Plug(sim::Preset preset, sim::ProbeFlavour flavour);

  // How often the board's probe was opened, and whether a handle to it is still open (for a
  // bulk probe also: whether its interface is still claimed).
  int Opens(const SimBoard& board);
  bool HeldOpen(const SimBoard& board);
  // The board disappears from the bus: gone from the listing, open handles fail.
  void Unplug(const SimBoard& board);

  // While it lives, every open of a HID probe waits for it to go: an operation started
  // meanwhile is still running, however loaded the machine, when the test looks at the window.
  class HidOpensHeld {
   public:
    explicit HidOpensHeld(sim::FakeHidBackend& hid) : hid_(hid) { hid_.HoldOpens(true); }
    ~HidOpensHeld() { hid_.HoldOpens(false); }
    HidOpensHeld(const HidOpensHeld&) = delete;
    HidOpensHeld& operator=(const HidOpensHeld&) = delete;

   private:
    sim::FakeHidBackend& hid_;
  };
  [[nodiscard]] HidOpensHeld HoldHidOpens() { return HidOpensHeld(usb_.Hid()); }

  // What chip operations reach: the product's own probe enumeration, which finds the plugged
  // boards, and `packs` as the catalogue folder.
  static FlashOperationService::Environment Environment(std::filesystem::path packs);

  // Runs one operation on `service` to its end: the text of its failure, empty when it went
  // through. The chips run on the virtual clock; an operation still running after two minutes
  // of real time hangs, and ends the test process rather than hold up the suite.
  static std::string RunToEnd(FlashOperationService& service,
                              const FlashOperationService::FlashOptions& options);

 private:
  sim::SimulatedUsb usb_;
  std::list<SimBoard> boards_;
};

}  // namespace ostrella::test
