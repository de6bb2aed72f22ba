#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/LateReply.h"

namespace ostrella {

// The outcome of a libusb call, one value per libusb error code.
enum class UsbResult {
  Success,
  Io,
  InvalidParam,
  Access,
  NoDevice,
  NotFound,
  Busy,
  Timeout,
  Overflow,
  Pipe,
  Interrupted,
  NoMemory,
  NotSupported,
  Other,
};

// libusb's description and the code's name, e.g. "Resource busy (LIBUSB_ERROR_BUSY)".
std::string UsbResultText(UsbResult result);

struct UsbTransferResult {
  UsbResult result = UsbResult::Success;
  size_t transferred = 0;
};

struct UsbEndpointDescriptor {
  uint8_t address = 0;     // bit 7 set: IN
  uint8_t attributes = 0;  // bits 0-1: 2 bulk, 3 interrupt
  uint16_t max_packet_size = 0;
};

// The first alternate setting of one interface. The string is read through an open device;
// a listing gives only its index.
struct UsbInterfaceDescriptor {
  uint8_t number = 0;
  uint8_t interface_class = 0;
  uint8_t interface_subclass = 0;
  uint8_t interface_protocol = 0;
  uint8_t string_index = 0;
  std::optional<std::string> interface_string;
  std::vector<UsbEndpointDescriptor> endpoints;
};

struct UsbConfigDescriptor {
  uint8_t value = 0;
  uint8_t attributes = 0;
  uint8_t max_power = 0;  // in units of 2 mA
  uint8_t string_index = 0;
  std::vector<UsbInterfaceDescriptor> interfaces;
};

// A listed device. `path` is the bus number and the chain of port numbers ("1-4.2"), which
// stays the same while the device stays in the same socket; empty for a root hub.
struct UsbDeviceInfo {
  std::string path;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint8_t device_class = 0;
};

// One open device. Destroying the object closes it (libusb_close); claimed interfaces must be
// released before.
class UsbDeviceHandle {
 public:
  virtual ~UsbDeviceHandle() = default;
  // A string descriptor as text; none for index 0 or when the device does not give it.
  virtual std::optional<std::string> StringDescriptor(uint8_t index) = 0;
  // Claims the interface, detaching a kernel driver bound to it; releasing re-attaches it.
  virtual UsbResult ClaimInterface(uint8_t number) = 0;
  virtual UsbResult ReleaseInterface(uint8_t number) = 0;
  virtual UsbResult ClearHalt(uint8_t endpoint) = 0;
  virtual UsbTransferResult BulkWrite(uint8_t endpoint, std::span<const uint8_t> data,
                                      unsigned timeout_ms) = 0;
  virtual UsbTransferResult BulkRead(uint8_t endpoint, std::span<uint8_t> buffer,
                                     unsigned timeout_ms) = 0;
};

// An attached device as a listing found it; the object keeps the device referenced.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  // Read from what the listing cached; never fails.
  virtual UsbDeviceInfo Info() = 0;
  // Every configuration's descriptors, read without opening the device. Throws IoError.
  virtual std::vector<UsbConfigDescriptor> Configurations() = 0;
  // None on failure, with the reason in `error`.
  virtual std::unique_ptr<UsbDeviceHandle> Open(UsbResult& error) = 0;
};

// The USB library as the bulk transport uses it. The process uses libusb-1.0 unless a
// replacement is installed with ScopedUsbBackend, as tests and the simulator do.
class UsbBackend : public LateRepliesKeeper {
 public:
  virtual ~UsbBackend() = default;
  // Every attached device; empty when the system has no USB at all. Throws IoError when the
  // list cannot be had.
  virtual std::vector<std::unique_ptr<UsbDevice>> ListDevices() = 0;

  static UsbBackend& Current();
  static UsbBackend& System();
};

// Installs a USB backend for the process while it lives; restores the previous one after.
class ScopedUsbBackend {
 public:
  explicit ScopedUsbBackend(UsbBackend& backend);
  ~ScopedUsbBackend();
  ScopedUsbBackend(const ScopedUsbBackend&) = delete;
  ScopedUsbBackend& operator=(const ScopedUsbBackend&) = delete;

 private:
  UsbBackend* previous_;
};

}  // namespace ostrella
