/*
 * Builds a probe object for each connected CMSIS-DAP transport, WinUSB bulk interfaces first and
 * HID interfaces after them. A transport whose probe cannot be constructed is logged and left out,
 * so one failing device does not hide the others.
 */
#include "core/Logging/ConsoleSink.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Probes/DapAccess/Interfaces/HidApiUSB.h"
#include "core/Probes/DapAccess/Interfaces/WinUSB.h"

namespace ostrella {

namespace {

// Upcasts a list of concrete transports to DapInterface pointers, moving ownership into the new
// list.
template <typename T>
std::vector<std::unique_ptr<DapInterface>> AsInterfaces(std::vector<std::unique_ptr<T>> list) {
  std::vector<std::unique_ptr<DapInterface>> interfaces;
  for (auto& transport : list) interfaces.push_back(std::move(transport));
  return interfaces;
}

}  // namespace

std::vector<std::unique_ptr<DapAccessCmsisDap>> DapAccessCmsisDap::GetConnectedDevices() {
  return DevicesFor(GetInterfaces());
}

std::vector<std::unique_ptr<DapInterface>> DapAccessCmsisDap::GetInterfaces() {
  auto hid = AsInterfaces(HidApiUSB::GetAllConnectedInterfaces());
  auto bulk = AsInterfaces(WinUSB::GetAllConnectedWinUSBInterfaces());
  return OrderInterfaces(std::move(hid), std::move(bulk));
}

std::vector<std::unique_ptr<DapInterface>> DapAccessCmsisDap::OrderInterfaces(
    std::vector<std::unique_ptr<DapInterface>> hid,
    std::vector<std::unique_ptr<DapInterface>> bulk) {
  WritePlainConsoleLine("hid " + std::to_string(hid.size()) + " usb " +
                        std::to_string(bulk.size()));
  // The result holds every bulk interface first, then every HID one, in the order each list
  // reported them.
  std::vector<std::unique_ptr<DapInterface>> ordered = std::move(bulk);
  for (auto& transport : hid) ordered.push_back(std::move(transport));
  return ordered;
}

std::vector<std::unique_ptr<DapAccessCmsisDap>> DapAccessCmsisDap::DevicesFor(
    std::vector<std::unique_ptr<DapInterface>> interfaces) {
  std::vector<std::unique_ptr<DapAccessCmsisDap>> devices;
  for (auto& transport : interfaces) {
    try {
      // Each probe takes ownership of its transport; a construction that throws a std::exception
      // is logged and skipped.
      devices.push_back(std::make_unique<DapAccessCmsisDap>(std::nullopt, std::move(transport)));
    } catch (const std::exception& e) {
      WritePlainConsoleLine(std::string("Failed to get unique id:") + e.what());
    }
  }
  return devices;
}

}  // namespace ostrella
