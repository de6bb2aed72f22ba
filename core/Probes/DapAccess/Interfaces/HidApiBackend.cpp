#include <hidapi/hidapi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/HidBackend.h"

namespace ostrella {
namespace {

// hidapi hands out wide strings: UTF-32 where wchar_t has 32 bits (Linux), UTF-16 where it has
// 16 (Windows). Anything that is not a valid code point becomes U+FFFD.
std::string ToUtf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (size_t i = 0; text[i] != 0; ++i) {
    uint32_t code = static_cast<uint32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      const uint32_t next = static_cast<uint32_t>(text[i + 1]);
      if (code >= 0xD800 && code <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

HidDeviceInfo ToInfo(const hid_device_info& entry) {
  HidDeviceInfo info;
  info.path = entry.path ? entry.path : "";
  info.vendor_id = entry.vendor_id;
  info.product_id = entry.product_id;
  info.manufacturer_string = ToUtf8(entry.manufacturer_string);
  info.product_string = ToUtf8(entry.product_string);
  return info;
}

class HidApiDevice final : public HidDevice {
 public:
  explicit HidApiDevice(hid_device* device) : device_(device) {}
  ~HidApiDevice() override { hid_close(device_); }
  HidApiDevice(const HidApiDevice&) = delete;
  HidApiDevice& operator=(const HidApiDevice&) = delete;

  bool DeviceInfo(HidDeviceInfo& info) override {
    // The library owns the record; it lives as long as the device.
    const hid_device_info* entry = hid_get_device_info(device_);
    if (entry == nullptr) return false;
    info = ToInfo(*entry);
    return true;
  }

  int ReadTimeout(std::span<uint8_t> buffer, int milliseconds) override {
    return hid_read_timeout(device_, buffer.data(), buffer.size(), milliseconds);
  }

  int Write(std::span<const uint8_t> data) override {
    return hid_write(device_, data.data(), data.size());
  }

  std::string ErrorText() override { return ToUtf8(hid_error(device_)); }

 private:
  hid_device* const device_;
};

class HidApiBackend final : public HidBackend {
 public:
  // hid_exit is never called: a probe still in use by a worker thread while the process exits
  // must not find the library torn down under it. The operating system reclaims the rest.
  HidApiBackend() { hid_init(); }

  std::vector<HidDeviceInfo> Enumerate() override {
    std::unique_ptr<hid_device_info, decltype(&hid_free_enumeration)> list(hid_enumerate(0, 0),
                                                                           &hid_free_enumeration);
    std::vector<HidDeviceInfo> entries;
    for (const hid_device_info* entry = list.get(); entry != nullptr; entry = entry->next) {
      entries.push_back(ToInfo(*entry));
    }
    return entries;
  }

  std::unique_ptr<HidDevice> OpenPath(const std::string& path, std::string& error) override {
    hid_device* device = hid_open_path(path.c_str());
    if (device == nullptr) {
      error = ToUtf8(hid_error(nullptr));
      return nullptr;
    }
    return std::make_unique<HidApiDevice>(device);
  }
};

}  // namespace

HidBackend& HidBackend::System() {
  static HidApiBackend backend;
  return backend;
}

}  // namespace ostrella
