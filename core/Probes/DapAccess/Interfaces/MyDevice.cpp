#include "core/Probes/DapAccess/Interfaces/MyDevice.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ostrella {

MyDevice::MyDevice(std::string path) : path_(std::move(path)), late_reply_(path_) {}

void MyDevice::OpenPath() {
  device_.reset();
  HidBackend& backend = HidBackend::Current();
  std::string error;
  auto device = backend.OpenPath(path_, error);
  if (!device) throw HidError(error);
  device_ = std::move(device);
  opened_before_ = true;
  // One read takes one whole report off, whatever the buffer's size.
  std::array<uint8_t, 64> stale{};
  // The probe still owes the reply to a command of an earlier exchange; it would answer the
  // first command sent now. Whatever comes (or nothing, after a whole read time-out) is dropped.
  if (late_reply_.Opened(backend.OwedReplies())) device_->ReadTimeout(stale, kReadTimeoutMs);
  // Replies that the probe kept while no handle was open (an exchange abandoned before its
  // reply came, as when a process ends) reach this handle and would answer our first commands
  // in their place. Those already here are taken off without waiting.
  int dropped = 0;
  while (dropped < kMaxStaleReports && device_->ReadTimeout(stale, 0) > 0) ++dropped;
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
  late_reply_.ThrowIfOutOfStep();
  std::vector<uint8_t> buffer(static_cast<size_t>(length));
  const int count = device.ReadTimeout(buffer, kReadTimeoutMs);
  if (count < 0) throw HidError(device.ErrorText());
  if (count == 0) late_reply_.TimedOut(ReplyTimeoutError("HID设备 " + path_, kReadTimeoutMs));
  buffer.resize(std::min(buffer.size(), static_cast<size_t>(count)));
  return buffer;
}

int32_t MyDevice::Write(const std::vector<uint8_t>& bytes) {
  if (!opened_before_) return 0;
  HidDevice& device = OpenDevice();
  late_reply_.ThrowIfOutOfStep();
  const int count = device.Write(bytes);
  if (count < 0) throw HidError(device.ErrorText());
  return count;
}

}  // namespace ostrella
