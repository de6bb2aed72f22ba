#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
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

// hidapi is not thread-safe: it keeps one process-wide error text that hid_enumerate,
// hid_open_path and hid_error(NULL) free and replace, and its backends keep other shared state.
// Every call into the library is made under this lock, and every text it hands out is copied
// before the lock is released, since the next call may free it.
std::mutex& LibraryLock() {
  static std::mutex lock;
  return lock;
}

class HidApiDevice final : public HidDevice {
 public:
  explicit HidApiDevice(hid_device* device) : device_(device) {}
  ~HidApiDevice() override {
    std::lock_guard lock(LibraryLock());
    hid_close(device_);
  }
  HidApiDevice(const HidApiDevice&) = delete;
  HidApiDevice& operator=(const HidApiDevice&) = delete;

  bool DeviceInfo(HidDeviceInfo& info) override {
    std::lock_guard lock(LibraryLock());
    // The library owns the record; it lives as long as the device.
    const hid_device_info* entry = hid_get_device_info(device_);
    if (entry == nullptr) return false;
    info = ToInfo(*entry);
    return true;
  }

  int ReadTimeout(std::span<uint8_t> buffer, int milliseconds) override {
    // Waited out in short slices, each under the lock, so that a listing on another thread
    // waits for one slice at most rather than the whole time-out. A report that arrives ends
    // its slice at once.
    int left = milliseconds;
    for (;;) {
      const int slice = left < 0 ? kReadSliceMs : std::min(left, kReadSliceMs);
      int count = 0;
      {
        std::lock_guard lock(LibraryLock());
        count = hid_read_timeout(device_, buffer.data(), buffer.size(), slice);
      }
      if (count != 0) return count;
      if (left >= 0) {
        left -= slice;
        if (left <= 0) return 0;
      }
    }
  }

  int Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(LibraryLock());
    return hid_write(device_, data.data(), data.size());
  }

  std::string ErrorText() override {
    std::lock_guard lock(LibraryLock());
    return ToUtf8(hid_error(device_));
  }

 private:
  static constexpr int kReadSliceMs = 20;

  hid_device* const device_;
};

class HidApiBackend final : public HidBackend {
 public:
  // hid_exit is never called: a probe still in use by a worker thread while the process exits
  // must not find the library torn down under it. The operating system reclaims the rest.
  HidApiBackend() {
    std::lock_guard lock(LibraryLock());
    hid_init();
  }

  std::vector<HidDeviceInfo> Enumerate() override {
    std::lock_guard lock(LibraryLock());
    std::unique_ptr<hid_device_info, decltype(&hid_free_enumeration)> list(hid_enumerate(0, 0),
                                                                           &hid_free_enumeration);
    std::vector<HidDeviceInfo> entries;
    for (const hid_device_info* entry = list.get(); entry != nullptr; entry = entry->next) {
      entries.push_back(ToInfo(*entry));
    }
    return entries;
  }

  std::unique_ptr<HidDevice> OpenPath(const std::string& path, std::string& error) override {
    std::lock_guard lock(LibraryLock());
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
