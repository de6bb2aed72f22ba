/*
 * Simulates hidapi over a list of FakeHidDevice records. OpenPath waits out any hold, applies the
 * device's open failures and returns a FakeHidHandle, which adds its own report queue to the
 * device. Poll moves replies that have reached the host from the probe's PacketEndpoint onto every
 * open handle's queue. It runs at open, at close and at each read, so which handles see a reply
 * depends on when it arrived relative to opens and closes. Reads and writes first consume queued
 * faults, then talk to the endpoint, and a failure sets the handle's error text.
 */
#include "tests/sim/usb/FakeHidBackend.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"

namespace ostrella::sim {
namespace {

// IoError and any result not named get the generic text.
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

// A report for every handle open now.
void Deliver(FakeHidDevice& device, std::vector<uint8_t> report) {
  // Example: a 3-byte reply with report_size 64 becomes 64 bytes ending in 61 zeros, and a longer
  // reply is cut to 64. Each queue gets its own copy.
  report.resize(device.report_size, 0);
  for (auto& queue : device.input_queues) queue.push_back(report);
}

// The driver's polling, which runs while some handle is open: every reply that has reached the
// host by now is passed on.
void Poll(FakeHidDevice& device) {
  // With no handle open, replies stay in the probe until the next open.
  if (device.input_queues.empty() || !device.endpoint || device.unplugged) return;
  std::vector<uint8_t> report;
  while (device.endpoint->TakeArrived(report) == LinkResult::Ok) Deliver(device, report);
}

class FakeHidHandle final : public HidDevice {
 public:
  explicit FakeHidHandle(FakeHidDevice& device) : device_(device) {
    // What arrived before this open belongs to the handles already open.
    Poll(device_);
    // The list iterator stays valid while other handles add or drop their queues.
    queue_ = device_.input_queues.emplace(device_.input_queues.end());
    ++device_.open_handles;
    // The handle's queue now exists, so replies the probe still holds reach it before the open
    // returns.
    Poll(device_);
  }
  ~FakeHidHandle() override {
    // What has reached the host goes with the handles open now, this one among them.
    Poll(device_);
    device_.input_queues.erase(queue_);
    --device_.open_handles;
  }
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
    if (result == LinkResult::Ok) {
      Poll(device_);
      // Nothing queued yet: wait for the probe's next reply, unless the read does not wait.
      if (queue_->empty() && milliseconds != 0 && device_.endpoint) {
        std::vector<uint8_t> reply;
        // A reply read here is delivered to every open handle, not only this one.
        result = device_.endpoint->ReadWithin(reply, std::chrono::milliseconds(milliseconds));
        if (result == LinkResult::Ok) Deliver(device_, std::move(reply));
      }
      if (result == LinkResult::Ok && queue_->empty()) result = LinkResult::Timeout;
    }
    if (result == LinkResult::Timeout) {
      // A timed-out read lets its whole time-out pass on the clock and gives 0 bytes; with
      // milliseconds 0, no time passes.
      SleepFor(std::chrono::milliseconds(milliseconds));
      return 0;
    }
    if (result != LinkResult::Ok) return Fail(result);
    const std::vector<uint8_t>& report = queue_->front();
    // A report longer than the buffer is cut, and its remainder is dropped with it.
    const size_t count = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), count, buffer.begin());
    queue_->pop_front();
    return static_cast<int>(count);
  }

  int Write(std::span<const uint8_t> data) override {
    device_.writes.emplace_back(data.begin(), data.end());
    LinkResult result =
        device_.unplugged ? LinkResult::Disconnected : NextFault(device_.write_faults);
    // An empty write has no report ID byte and fails as an I/O error.
    if (result == LinkResult::Ok && data.empty()) result = LinkResult::IoError;
    if (result == LinkResult::Ok && device_.endpoint)
      result = device_.endpoint->Write(data.subspan(1));
    if (result != LinkResult::Ok) return Fail(result);
    return static_cast<int>(data.size());
  }

  std::string ErrorText() override { return error_; }

 private:
  // Pops one fault per call; an empty queue means Ok.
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
  std::list<std::deque<std::vector<uint8_t>>>::iterator queue_;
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

// std::list keeps each device at its address while more are added.
FakeHidDevice& FakeHidBackend::AddDevice(FakeHidDevice device) {
  devices_.push_back(std::move(device));
  return devices_.back();
}

FakeHidDevice& FakeHidBackend::Device(const std::string& path) {
  for (auto& device : devices_) {
    if (device.info.path == path) return device;
  }
  // An unknown path throws instead of adding a device.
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

void FakeHidBackend::HoldOpens(bool held) {
  {
    // The flag is set under the mutex and waiters are woken afterwards, so a waiting open always
    // sees the new value.
    std::lock_guard lock(hold_mutex_);
    opens_held_ = held;
  }
  hold_ended_.notify_all();
}

std::unique_ptr<HidDevice> FakeHidBackend::OpenPath(const std::string& path, std::string& error) {
  {
    std::unique_lock lock(hold_mutex_);
    hold_ended_.wait(lock, [&] { return !opens_held_; });
  }
  for (auto& device : devices_) {
    if (device.info.path != path || device.unplugged) continue;
    // Example: failing_opens 2 makes the next two opens fail and the third succeed. unopenable
    // fails each open whatever the count.
    if (device.unopenable || device.failing_opens > 0) {
      if (device.failing_opens > 0) --device.failing_opens;
      error = "Failed to open a device with path '" + path + "': " + device.open_error;
      return nullptr;
    }
    ++device.opens;
    return std::make_unique<FakeHidHandle>(device);
  }
  // An unplugged device is skipped, so its path reads as absent.
  error = "Failed to open a device with path '" + path + "': No such file or directory";
  return nullptr;
}

}  // namespace ostrella::sim
