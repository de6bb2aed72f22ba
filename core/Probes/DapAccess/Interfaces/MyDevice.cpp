#include "core/Probes/DapAccess/Interfaces/MyDevice.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ostrella {

MyDevice::MyDevice(std::string path) : path_(std::move(path)) {}

void MyDevice::OpenPath() {
  device_.reset();
  HidBackend& backend = HidBackend::Current();
  std::string error;
  auto device = backend.OpenPath(path_, error);
  if (!device) throw HidError(error);
  device_ = std::move(device);
  backend_ = &backend;
  opened_before_ = true;
  out_of_step_ = nullptr;
  // The probe still owes the reply to the command that timed out; it would answer the first
  // command sent now. Whatever comes (or nothing, after a whole read time-out) is dropped: one
  // read takes one whole report off, whatever the buffer's size.
  if (backend.OwedReplies().Take(path_)) {
    std::array<uint8_t, 64> stale{};
    device_->ReadTimeout(stale, kReadTimeoutMs);
  }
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
  if (out_of_step_) std::rethrow_exception(out_of_step_);
  std::vector<uint8_t> buffer(static_cast<size_t>(length));
  const int count = device.ReadTimeout(buffer, kReadTimeoutMs);
  if (count < 0) throw HidError(device.ErrorText());
  if (count == 0) {
    out_of_step_ = std::make_exception_ptr(ReplyTimeoutError("HID设备 " + path_, kReadTimeoutMs));
    backend_->OwedReplies().Expect(path_);
    std::rethrow_exception(out_of_step_);
  }
  buffer.resize(std::min(buffer.size(), static_cast<size_t>(count)));
  return buffer;
}

int32_t MyDevice::Write(const std::vector<uint8_t>& bytes) {
  if (!opened_before_) return 0;
  HidDevice& device = OpenDevice();
  if (out_of_step_) std::rethrow_exception(out_of_step_);
  const int count = device.Write(bytes);
  if (count < 0) throw HidError(device.ErrorText());
  return count;
}

}  // namespace ostrella
