/*
 * Attaches SimulatedProbe models to the fake HID and USB backends. Each probe gets a serial and,
 * by its flavour, becomes either a CMSIS-DAP v1 HID device or a v2 bulk device wired to the probe
 * as its endpoint. It is recorded in probes_ with a pointer to its entry in that backend's device
 * list. Lookups go by the probe's address and throw ArgumentError for an unknown probe or for the
 * wrong flavour.
 */
#include "tests/sim/usb/SimulatedUsb.h"

#include <cstdio>
#include <string>

#include "core/Utils/Exceptions.h"

namespace ostrella::sim {

SimulatedUsb::SimulatedUsb(VirtualClock& clock) : clock_(clock) {}

SimulatedUsb::~SimulatedUsb() = default;

SimulatedProbe& SimulatedUsb::AddHidProbe(Preset preset) {
  return AddProbe(PresetConfig(preset), ProbeConfig::For(ProbeFlavour::Hid));
}

SimulatedProbe& SimulatedUsb::AddBulkProbe(Preset preset) {
  return AddProbe(PresetConfig(preset), ProbeConfig::For(ProbeFlavour::Bulk));
}

SimulatedProbe& SimulatedUsb::AddProbe(ChipConfig chip, ProbeConfig probe) {
  char serial[16];
  // Serials count from 1: the third probe attached gets OSTSIM0003.
  std::snprintf(serial, sizeof serial, "OSTSIM%04zu", probes_.size() + 1);
  probe.dap.serial = serial;
  const auto vid = static_cast<uint16_t>(probe.vid);
  const auto pid = static_cast<uint16_t>(probe.pid);
  // The probe is shared between this record and the device that uses it as its endpoint.
  Attached attached{std::make_shared<SimulatedProbe>(std::move(chip), probe, clock_)};
  if (probe.flavour == ProbeFlavour::Hid) {
    FakeHidDevice device =
        CmsisDapV1Device("/dev/hidraw" + std::to_string(hid_count_++), vid, pid, attached.probe);
    device.info.manufacturer_string = probe.dap.vendor;
    device.info.product_string = probe.dap.product;
    device.report_size = probe.dap.packet_size;
    // The pointer stays valid because the backend keeps its devices in a std::list.
    attached.hid = &hid_.AddDevice(std::move(device));
  } else {
    FakeUsbDevice device = CmsisDapV2Device("1-" + std::to_string(++usb_count_), vid, pid,
                                            attached.probe, probe.dap.packet_size);
    device.strings[1] = probe.dap.vendor;
    device.strings[2] = probe.dap.product;
    attached.usb = &usb_.AddDevice(std::move(device));
  }
  probes_.push_back(std::move(attached));
  return *probes_.back().probe;
}

SimulatedUsb::Attached& SimulatedUsb::Find(const SimulatedProbe& probe) {
  for (Attached& attached : probes_) {
    if (attached.probe.get() == &probe) return attached;
  }
  throw ArgumentError("the probe is not attached to this simulated USB");
}

FakeHidDevice& SimulatedUsb::HidDevice(const SimulatedProbe& probe) {
  Attached& attached = Find(probe);
  if (attached.hid == nullptr) throw ArgumentError("the probe is not a HID probe");
  return *attached.hid;
}

FakeUsbDevice& SimulatedUsb::UsbDevice(const SimulatedProbe& probe) {
  Attached& attached = Find(probe);
  if (attached.usb == nullptr) throw ArgumentError("the probe is not a bulk probe");
  return *attached.usb;
}

}  // namespace ostrella::sim
