#include "core/Probes/DapAccess/Interfaces/MyDevice.h"

#include <algorithm>
#include <utility>

namespace ostrella {

MyDevice::MyDevice(std::string path) : path_(std::move(path)) {}

void MyDevice::OpenPath() {
  device_.reset();
  std::string error;
  auto device = HidBackend::Current().OpenPath(path_, error);
  if (!device) throw HidError(error);
  device_ = std::move(device);
  opened_before_ = true;
}

void MyDevice::Close() { device_.reset(); }

HidDevice& MyDevice::OpenDevice() {
  if (!device_) throw InvalidOperationError("设备已关闭");
  return *device_;
}

std::vector<uint8_t> MyDevice::Read(int32_t length) {
  if (!opened_before_) return {};
  if (length <= 0) throw ArgumentOutOfRangeError("length");
  HidDevice& device = OpenDevice();
  std::vector<uint8_t> buffer(static_cast<size_t>(length));
  const int count = device.ReadTimeout(buffer, kReadTimeoutMs);
  if (count < 0) throw HidError(device.ErrorText());
  if (count == 0) {
    throw TimeoutError("HID设备 " + path_ + " 在 " + std::to_string(kReadTimeoutMs) +
                       " ms 内没有应答");
  }
  buffer.resize(std::min(buffer.size(), static_cast<size_t>(count)));
  return buffer;
}

int32_t MyDevice::Write(const std::vector<uint8_t>& bytes) {
  if (!opened_before_) return 0;
  HidDevice& device = OpenDevice();
  const int count = device.Write(bytes);
  if (count < 0) throw HidError(device.ErrorText());
  return count;
}

}  // namespace ostrella
