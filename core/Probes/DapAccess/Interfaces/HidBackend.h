#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/LateReply.h"

namespace ostrella {

// What hidapi reports about one HID interface. Strings the device does not report are empty.
struct HidDeviceInfo {
  std::string path;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string manufacturer_string;
  std::string product_string;
};

// One open HID device: the few hidapi calls the HID transport makes on it. Destroying the
// object closes the device (hid_close).
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // hid_get_device_info; false when the library cannot tell (the reason is in ErrorText).
  virtual bool DeviceInfo(HidDeviceInfo& info) = 0;
  // hid_read_timeout: the number of bytes read, 0 when no report arrived in time, -1 on failure.
  virtual int ReadTimeout(std::span<uint8_t> buffer, int milliseconds) = 0;
  // hid_write: the first byte is the report ID. The number of bytes written, or -1.
  virtual int Write(std::span<const uint8_t> data) = 0;
  // hid_error for this device: the text of its last failure.
  virtual std::string ErrorText() = 0;
};

// The HID library as the transports use it. The process uses the real hidapi (hidraw backend)
// unless a replacement is installed with ScopedHidBackend, as tests and the simulator do.
class HidBackend : public LateRepliesKeeper {
 public:
  virtual ~HidBackend() = default;
  // hid_enumerate(0, 0): every HID interface, in the library's order.
  virtual std::vector<HidDeviceInfo> Enumerate() = 0;
  // hid_open_path; none on failure, with hid_error's text for the failed open in `error`.
  virtual std::unique_ptr<HidDevice> OpenPath(const std::string& path, std::string& error) = 0;

  static HidBackend& Current();
  static HidBackend& System();
};

// Installs a HID backend for the process while it lives; restores the previous one after.
class ScopedHidBackend {
 public:
  explicit ScopedHidBackend(HidBackend& backend);
  ~ScopedHidBackend();
  ScopedHidBackend(const ScopedHidBackend&) = delete;
  ScopedHidBackend& operator=(const ScopedHidBackend&) = delete;

 private:
  HidBackend* previous_;
};

}  // namespace ostrella
