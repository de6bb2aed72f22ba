#include "tests/sim/usb/FakeHidBackend.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"

namespace ostrella::sim {
namespace {

std::string LinkErrorText(LinkResult result) {
  switch (result) {
    case LinkResult::Disconnected:
      return "No such device";
    case LinkResult::Timeout:
      return "Connection timed out";
    default:
      return "Input/output error";
  }
}

class FakeHidHandle final : public HidDevice {
 public:
  explicit FakeHidHandle(FakeHidDevice& device) : device_(device) { ++device_.open_handles; }
  ~FakeHidHandle() override { --device_.open_handles; }
  FakeHidHandle(const FakeHidHandle&) = delete;
  FakeHidHandle& operator=(const FakeHidHandle&) = delete;

  bool DeviceInfo(HidDeviceInfo& info) override {
    if (device_.info_fails || device_.unplugged) {
      error_ = "hid_get_device_info: " + LinkErrorText(LinkResult::Disconnected);
      return false;
    }
    info = device_.info;
    return true;
  }

  int ReadTimeout(std::span<uint8_t> buffer, int milliseconds) override {
    device_.read_timeouts.push_back(milliseconds);
    LinkResult result =
        device_.unplugged ? LinkResult::Disconnected : NextFault(device_.read_faults);
    std::vector<uint8_t> reply;
    if (result == LinkResult::Ok) {
      result = device_.endpoint
                   ? device_.endpoint->ReadWithin(reply, std::chrono::milliseconds(milliseconds))
                   : LinkResult::Timeout;
    }
    if (result == LinkResult::Timeout) {
      SleepFor(std::chrono::milliseconds(milliseconds));
      return 0;
    }
    if (result != LinkResult::Ok) return Fail(result);
    reply.resize(device_.report_size, 0);
    const size_t count = std::min(reply.size(), buffer.size());
    std::copy_n(reply.begin(), count, buffer.begin());
    return static_cast<int>(count);
  }

  int Write(std::span<const uint8_t> data) override {
    device_.writes.emplace_back(data.begin(), data.end());
    LinkResult result =
        device_.unplugged ? LinkResult::Disconnected : NextFault(device_.write_faults);
    if (result == LinkResult::Ok && data.empty()) result = LinkResult::IoError;
    if (result == LinkResult::Ok && device_.endpoint)
      result = device_.endpoint->Write(data.subspan(1));
    if (result != LinkResult::Ok) return Fail(result);
    return static_cast<int>(data.size());
  }

  std::string ErrorText() override { return error_; }

 private:
  static LinkResult NextFault(std::deque<LinkResult>& faults) {
    if (faults.empty()) return LinkResult::Ok;
    const LinkResult fault = faults.front();
    faults.pop_front();
    return fault;
  }

  int Fail(LinkResult result) {
    error_ = LinkErrorText(result);
    return -1;
  }

  FakeHidDevice& device_;
  std::string error_ = "Success";
};

}  // namespace

FakeHidDevice CmsisDapV1Device(std::string path, uint16_t vid, uint16_t pid,
                               std::shared_ptr<PacketEndpoint> endpoint) {
  FakeHidDevice device;
  device.info = {std::move(path), vid, pid, "Fake Probes", "Fake CMSIS-DAP"};
  device.endpoint = std::move(endpoint);
  return device;
}

FakeHidDevice& FakeHidBackend::AddDevice(FakeHidDevice device) {
  devices_.push_back(std::move(device));
  return devices_.back();
}

FakeHidDevice& FakeHidBackend::Device(const std::string& path) {
  for (auto& device : devices_) {
    if (device.info.path == path) return device;
  }
  throw ArgumentError("no fake HID device at " + path);
}

void FakeHidBackend::Unplug(const std::string& path) { Device(path).unplugged = true; }

std::vector<HidDeviceInfo> FakeHidBackend::Enumerate() {
  std::vector<HidDeviceInfo> entries;
  for (const auto& device : devices_) {
    if (!device.unplugged) entries.push_back(device.info);
  }
  return entries;
}

std::unique_ptr<HidDevice> FakeHidBackend::OpenPath(const std::string& path, std::string& error) {
  for (auto& device : devices_) {
    if (device.info.path != path || device.unplugged) continue;
    if (device.unopenable || device.failing_opens > 0) {
      if (device.failing_opens > 0) --device.failing_opens;
      error = "Failed to open a device with path '" + path + "': " + device.open_error;
      return nullptr;
    }
    ++device.opens;
    return std::make_unique<FakeHidHandle>(device);
  }
  error = "Failed to open a device with path '" + path + "': No such file or directory";
  return nullptr;
}

}  // namespace ostrella::sim
