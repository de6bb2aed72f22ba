/*
 * Plugs simulated probes of either flavour into one simulated USB, fills each chip's flash with
 * random old firmware, and answers questions about a probe's USB side by choosing the USB or HID
 * device table from the probe's flavour. Boards live in a std::list, so a reference from Plug
 * stays valid as more are plugged. The static helpers build and drive a FlashOperationService
 * without a bench.
 */
#include "tests/shared/service/SimBench.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <utility>

#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "tests/common/TestData.h"

namespace ostrella::test {

FlashOperationService::Environment SimBench::Environment(std::filesystem::path packs) {
  FlashOperationService::Environment environment;
  environment.EnumerateProbes = [] { return DapAccessCmsisDap::GetConnectedDevices(); };
  environment.DefaultPacksDirectory = std::move(packs);
  return environment;
}

std::string SimBench::RunToEnd(FlashOperationService& service,
                               const FlashOperationService::FlashOptions& options) {
  std::future<ExecutionResult> pending = service.ExecuteFlashOperationAsync(options);
  if (pending.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    std::fprintf(stderr, "the operation still runs after two minutes of real time\n");
    std::abort();
  }
  try {
    // A failed operation throws from get(); its message is returned, and the empty string means
    // success.
    pending.get();
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return "";
}

SimBoard& SimBench::Plug(sim::Preset preset, sim::ProbeFlavour flavour) {
  SimBoard board;
  board.probe =
      flavour == sim::ProbeFlavour::Bulk ? &usb_.AddBulkProbe(preset) : &usb_.AddHidProbe(preset);
  board.path = flavour == sim::ProbeFlavour::Bulk ? usb_.UsbDevice(*board.probe).info.path
                                                  : usb_.HidDevice(*board.probe).info.path;

  // The seed is the board count plus 1000 (1000 for the first, 1001 for the second), so each board
  // starts with different bytes.
  const std::vector<uint8_t> old_firmware =
      RandomBytes(board.Flash().FlashSize(), static_cast<uint32_t>(boards_.size()) + 1000);
  board.Flash().WriteFlash(board.Flash().FlashBase(), old_firmware);

  boards_.push_back(board);
  return boards_.back();
}

int SimBench::Opens(const SimBoard& board) {
  return board.Flavour() == sim::ProbeFlavour::Bulk ? usb_.UsbDevice(*board.probe).opens
                                                    : usb_.HidDevice(*board.probe).opens;
}

bool SimBench::HeldOpen(const SimBoard& board) {
  if (board.Flavour() == sim::ProbeFlavour::Bulk) {
    const sim::FakeUsbDevice& device = usb_.UsbDevice(*board.probe);
    // A bulk probe counts as held while any interface is still claimed, even with no handle open.
    return device.open_handles != 0 || !device.claimed.empty();
  }
  return usb_.HidDevice(*board.probe).open_handles != 0;
}

void SimBench::Unplug(const SimBoard& board) {
  if (board.Flavour() == sim::ProbeFlavour::Bulk) {
    usb_.Usb().Unplug(board.path);
  } else {
    usb_.Hid().Unplug(board.path);
  }
}

}  // namespace ostrella::test
