#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/CoreSight/CortexM.h"
#include "core/CoreSight/DebugPort.h"
#include "core/CoreSight/Discovery.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "tests/sim/ChipPresets.h"
#include "tests/sim/SimulatedProbe.h"
#include "tests/sim/flash/FlashSystems.h"

namespace ostrella::test {

// A simulated chip with its flash system behind a simulated bulk probe, brought up the way a
// chip operation brings up a real one: probe opened, clock set, debug port powered, access
// ports discovered, and a CortexM on the first of them.
template <class System>
class SimRig {
 public:
  SimRig(sim::Preset preset, System system) : system_(std::move(system)) {
    sim::ChipConfig config = sim::PresetConfig(preset);
    // The chip maps the system's peripherals and its boot alias, and takes its reset requests.
    config.flash = std::make_shared<System>(system_);
    probe_ = std::make_unique<sim::SimulatedProbe>(std::move(config),
                                                   sim::ProbeConfig::For(sim::ProbeFlavour::Bulk));
    dap_ = std::make_unique<DapAccessCmsisDap>(std::nullopt, probe_->CreateDapInterface());
    dap_->Open();
    dap_->SetClock(4'000'000);
    dp_ = std::make_unique<DebugPort>(*dap_);
    dp_->Init();
    dp_->PowerUpDebug();
    Discovery(*dp_).Discover();
    core_ = std::make_unique<CortexM>(*dap_, *dp_, dp_->Aps().First());
    core_->ReadCoreType();
  }

  CortexM& Core() { return *core_; }
  sim::SimChip& Chip() { return probe_->Chip(); }
  sim::SimulatedProbe& Probe() { return *probe_; }
  auto& Controller() { return system_.Controller(); }
  std::vector<uint8_t> Flash(uint32_t address, size_t length) {
    return system_.Flash().ReadFlash(address, length);
  }

 private:
  System system_;
  std::unique_ptr<sim::SimulatedProbe> probe_;
  std::unique_ptr<DapAccessCmsisDap> dap_;
  std::unique_ptr<DebugPort> dp_;
  std::unique_ptr<CortexM> core_;
};

}  // namespace ostrella::test
