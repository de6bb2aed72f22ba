#include "tests/shared/service/SimBench.h"

#include <random>

namespace ostrella::testing {
namespace {

std::unique_ptr<sim::FlashSystem> MakeFlashSystem(Board board) {
  switch (board) {
    case Board::Stm32F1:
      return std::make_unique<sim::Stm32F1FlashSystem>(sim::MakeStm32F1FlashSystem());
    case Board::Stm32L4:
      return std::make_unique<sim::Stm32L4FlashSystem>(sim::MakeStm32L4FlashSystem());
    case Board::Stm32H7:
      return std::make_unique<sim::Stm32H7FlashSystem>(sim::MakeStm32H7FlashSystem());
  }
  return nullptr;
}

sim::Preset PresetOf(Board board) {
  switch (board) {
    case Board::Stm32F1:
      return sim::Preset::Stm32F103Rc;
    case Board::Stm32L4:
      return sim::Preset::Stm32L471;
    case Board::Stm32H7:
      return sim::Preset::Stm32H743;
  }
  return sim::Preset::Stm32F103Rc;
}

}  // namespace

SimBench::SimBench() : usb_installed_(usb_), hid_installed_(hid_) {}

SimBench::~SimBench() = default;

SimBoard& SimBench::Plug(Board board, sim::ProbeFlavour flavour) {
  auto plugged = std::make_unique<SimBoard>();
  plugged->flavour = flavour;
  plugged->system = MakeFlashSystem(board);
  sim::ChipConfig config = sim::PresetConfig(PresetOf(board));
  // The flash system brings its own boot alias at 0.
  config.aliases.clear();
  // The AHB-AP of the Cortex-M3 and M4 (IDR variant 1) keeps TAR auto-incrementing across a
  // whole 4 KiB page, and the probe layer splits block transfers there; a port that wrapped
  // at 1 KiB would scatter every page buffer that does not start on a 1 KiB boundary.
  for (auto& port : config.access_ports) {
    if ((port.mem.idr & 0x0FFFFFFF) == 0x04770011) port.mem.tar_wrap = 0x1000;
  }
  for (const auto& peripheral : plugged->system->Peripherals()) {
    config.peripherals.push_back(peripheral);
  }
  plugged->probe =
      std::make_shared<sim::SimulatedProbe>(std::move(config), sim::ProbeConfig::For(flavour));
  sim::SimulatedProbe* probe = plugged->probe.get();
  plugged->system->SetResetRequestHandler([probe] { probe->Chip().RequestSystemReset(); });

  std::mt19937 random(static_cast<uint32_t>(boards_.size()) + 1000);
  std::vector<uint8_t> old_firmware(plugged->Flash().FlashSize());
  for (auto& byte : old_firmware) byte = static_cast<uint8_t>(random());
  plugged->Flash().WriteFlash(plugged->Flash().FlashBase(), old_firmware);

  const auto number = std::to_string(boards_.size() + 1);
  if (flavour == sim::ProbeFlavour::Bulk) {
    plugged->path = "1-" + number;
    usb_.AddDevice(sim::CmsisDapV2Device(plugged->path, 0x0D28, 0x0204, plugged->probe,
                                         probe->Config().dap.packet_size));
  } else {
    plugged->path = "/dev/hidraw" + number;
    hid_.AddDevice(sim::CmsisDapV1Device(plugged->path, 0x0D28, 0x0204, plugged->probe));
  }
  boards_.push_back(std::move(plugged));
  return *boards_.back();
}

int SimBench::Opens(const SimBoard& board) {
  return board.flavour == sim::ProbeFlavour::Bulk ? UsbDevice(board).opens : HidDevice(board).opens;
}

bool SimBench::HeldOpen(const SimBoard& board) {
  if (board.flavour == sim::ProbeFlavour::Bulk) {
    const auto& device = UsbDevice(board);
    return device.open_handles != 0 || !device.claimed.empty();
  }
  return HidDevice(board).open_handles != 0;
}

void SimBench::Unplug(const SimBoard& board) {
  if (board.flavour == sim::ProbeFlavour::Bulk) {
    usb_.Unplug(board.path);
  } else {
    hid_.Unplug(board.path);
  }
}

}  // namespace ostrella::testing
