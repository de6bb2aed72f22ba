#include "core/Logging/ConsoleSink.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"

namespace ostrella {

std::vector<std::unique_ptr<DapInterface>> DapAccessCmsisDap::OrderInterfaces(
    std::vector<std::unique_ptr<DapInterface>> hid,
    std::vector<std::unique_ptr<DapInterface>> bulk) {
  WritePlainConsoleLine("hid " + std::to_string(hid.size()) + " usb " +
                        std::to_string(bulk.size()));
  std::vector<std::unique_ptr<DapInterface>> ordered = std::move(bulk);
  for (auto& transport : hid) ordered.push_back(std::move(transport));
  return ordered;
}

std::vector<std::unique_ptr<DapAccessCmsisDap>> DapAccessCmsisDap::DevicesFor(
    std::vector<std::unique_ptr<DapInterface>> interfaces) {
  std::vector<std::unique_ptr<DapAccessCmsisDap>> devices;
  for (auto& transport : interfaces) {
    try {
      devices.push_back(std::make_unique<DapAccessCmsisDap>(std::nullopt, std::move(transport)));
    } catch (const std::exception& e) {
      WritePlainConsoleLine(std::string("Failed to get unique id:") + e.what());
    }
  }
  return devices;
}

}  // namespace ostrella
