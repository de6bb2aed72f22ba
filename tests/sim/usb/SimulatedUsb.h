#pragma once

#include <list>
#include <memory>

#include "core/Probes/DapAccess/Interfaces/HidBackend.h"
#include "core/Probes/DapAccess/Interfaces/UsbBackend.h"
#include "tests/common/VirtualClock.h"
#include "tests/sim/ChipPresets.h"
#include "tests/sim/SimulatedProbe.h"
#include "tests/sim/usb/FakeHidBackend.h"
#include "tests/sim/usb/FakeUsbBackend.h"

namespace ostrella::sim {

// Simulated probes on a simulated USB: while it lives, the process's hidapi and libusb are
// fakes whose device tables hold exactly the probes added here, so that the product's probe
// enumeration finds them and its transports talk to them.
//
//   SimulatedUsb usb;
//   SimulatedProbe& probe = usb.AddBulkProbe(Preset::Stm32F103Rc);
//
// A HID probe is one HID interface ("/dev/hidraw0", ...); a bulk probe is one USB device
// ("1-1", ...) with a CMSIS-DAP v2 interface. Each probe has its own serial number. Not
// thread-safe: add probes before the code under test runs.
class SimulatedUsb {
 public:
  explicit SimulatedUsb(VirtualClock& clock = TestClock());
  ~SimulatedUsb();
  SimulatedUsb(const SimulatedUsb&) = delete;
  SimulatedUsb& operator=(const SimulatedUsb&) = delete;

  SimulatedProbe& AddHidProbe(Preset preset);
  SimulatedProbe& AddBulkProbe(Preset preset);
  // A probe of any configuration; its flavour decides where it is attached.
  SimulatedProbe& AddProbe(ChipConfig chip, ProbeConfig probe);

  // The device table entries, for failure switches and for what the transports did.
  FakeHidDevice& HidDevice(const SimulatedProbe& probe);
  FakeUsbDevice& UsbDevice(const SimulatedProbe& probe);
  FakeHidBackend& Hid() { return hid_; }
  FakeUsbBackend& Usb() { return usb_; }

 private:
  struct Attached {
    std::shared_ptr<SimulatedProbe> probe;
    FakeHidDevice* hid = nullptr;
    FakeUsbDevice* usb = nullptr;
  };

  Attached& Find(const SimulatedProbe& probe);

  VirtualClock& clock_;
  FakeHidBackend hid_;
  FakeUsbBackend usb_;
  // Declared after the backends: restored before they go away.
  ScopedHidBackend hid_scope_{hid_};
  ScopedUsbBackend usb_scope_{usb_};
  std::list<Attached> probes_;
  int hid_count_ = 0;
  int usb_count_ = 0;
};

}  // namespace ostrella::sim
