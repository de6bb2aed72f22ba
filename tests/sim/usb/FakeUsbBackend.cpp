/*
 * Simulates libusb over a list of FakeUsbDevice records. ListDevices wraps each present device in
 * a FakeListedDevice, whose Open hands out a FakeUsbHandle. Both hold the device record by
 * reference and update its counters and its set of claimed interfaces. A handle also keeps its own
 * claims, so a transfer is allowed only on an endpoint of an interface this handle claimed, and
 * closing the handle frees the claims it still holds. Transfers pass through the device's fault
 * queues before the probe's PacketEndpoint is asked, and time-outs pass on the clock through
 * SleepFor.
 */
#include "tests/sim/usb/FakeUsbBackend.h"

#include <algorithm>
#include <chrono>

#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"

namespace ostrella::sim {
namespace {

// Any result not named falls out of the switch and maps to Io, as IoError does.
UsbResult FromLink(LinkResult result) {
  switch (result) {
    case LinkResult::Ok:
      return UsbResult::Success;
    case LinkResult::Timeout:
      return UsbResult::Timeout;
    case LinkResult::Disconnected:
      return UsbResult::NoDevice;
    case LinkResult::IoError:
      break;
  }
  return UsbResult::Io;
}

class FakeUsbHandle final : public UsbDeviceHandle {
 public:
  explicit FakeUsbHandle(FakeUsbDevice& device) : device_(device) { ++device_.open_handles; }
  ~FakeUsbHandle() override {
    --device_.open_handles;
    // Closing frees the claims in the operating system; count them, since the transport is
    // meant to release them itself.
    device_.closed_with_claims += static_cast<int>(claimed_.size());
    // Erasing from the device's set lets another handle claim the interface afterwards.
    for (uint8_t number : claimed_) device_.claimed.erase(number);
  }
  FakeUsbHandle(const FakeUsbHandle&) = delete;
  FakeUsbHandle& operator=(const FakeUsbHandle&) = delete;

  std::optional<std::string> StringDescriptor(uint8_t index) override {
    // Index 0 never yields a string, and an unplugged device yields none.
    if (index == 0 || device_.unplugged) return std::nullopt;
    const auto found = device_.strings.find(index);
    if (found == device_.strings.end()) return std::nullopt;
    return found->second;
  }

  UsbResult ClaimInterface(uint8_t number) override {
    // The checks run in this order, so an unplugged device reports NoDevice even when claim_error
    // is set.
    if (device_.unplugged) return UsbResult::NoDevice;
    if (device_.claim_error) return *device_.claim_error;
    if (!HasInterface(number)) return UsbResult::NotFound;
    // The claim set belongs to the device, so a second claim of the same interface is Busy whether
    // it comes from this handle or from another.
    if (device_.claimed.count(number) != 0) return UsbResult::Busy;
    ++device_.claims;
    device_.claimed.insert(number);
    claimed_.insert(number);
    return UsbResult::Success;
  }

  UsbResult ReleaseInterface(uint8_t number) override {
    // Only this handle's own claims can be released. The claim is dropped before the error checks,
    // so it is gone even when unplugging or release_error makes the call fail.
    if (claimed_.erase(number) == 0) return UsbResult::NotFound;
    device_.claimed.erase(number);
    ++device_.releases;
    if (device_.unplugged) return UsbResult::NoDevice;
    return device_.release_error.value_or(UsbResult::Success);
  }

  UsbResult ClearHalt(uint8_t) override {
    // Counted even when the call fails.
    ++device_.clear_halts;
    if (device_.unplugged) return UsbResult::NoDevice;
    return device_.clear_halt_error.value_or(UsbResult::Success);
  }

  UsbTransferResult BulkWrite(uint8_t endpoint, std::span<const uint8_t> data,
                              unsigned timeout_ms) override {
    // Every call is recorded, whether it is refused or not.
    device_.writes.emplace_back(endpoint, std::vector<uint8_t>(data.begin(), data.end()));
    if (auto refused = Refusal(endpoint)) return {*refused, 0};
    if (auto fault = NextFault(device_.write_faults, timeout_ms)) return *fault;
    // A claimed endpoint other than out_endpoint, or a device with no probe, accepts the bytes and
    // drops them.
    if (endpoint != device_.out_endpoint || !device_.endpoint)
      return {UsbResult::Success, data.size()};
    const LinkResult result = device_.endpoint->Write(data);
    if (result == LinkResult::Timeout) SleepFor(std::chrono::milliseconds(timeout_ms));
    // Only Ok reports bytes transferred, and a timed-out write has first let its time-out pass.
    return {FromLink(result), result == LinkResult::Ok ? data.size() : 0};
  }

  UsbTransferResult BulkRead(uint8_t endpoint, std::span<uint8_t> buffer,
                             unsigned timeout_ms) override {
    device_.reads.push_back({endpoint, buffer.size(), timeout_ms});
    if (auto refused = Refusal(endpoint)) return {*refused, 0};
    if (auto fault = NextFault(device_.read_faults, timeout_ms)) {
      // Example: a queued fault claiming 512 bytes against a 64-byte buffer reports 64.
      fault->transferred = std::min(fault->transferred, buffer.size());
      return *fault;
    }
    std::vector<uint8_t> reply;
    // Any other claimed endpoint, such as the 0x82 SWO endpoint, has no data and times out.
    const LinkResult result =
        endpoint == device_.in_endpoint && device_.endpoint
            ? device_.endpoint->ReadWithin(reply, std::chrono::milliseconds(timeout_ms))
            : LinkResult::Timeout;
    if (result == LinkResult::Timeout) SleepFor(std::chrono::milliseconds(timeout_ms));
    if (result != LinkResult::Ok) return {FromLink(result), 0};
    // A reply longer than the buffer is lost and reports 0 bytes.
    if (reply.size() > buffer.size()) return {UsbResult::Overflow, 0};
    std::copy(reply.begin(), reply.end(), buffer.begin());
    return {UsbResult::Success, reply.size()};
  }

 private:
  bool HasInterface(uint8_t number) const {
    for (const auto& config : device_.configurations) {
      for (const auto& iface : config.interfaces) {
        if (iface.number == number) return true;
      }
    }
    return false;
  }

  // A transfer needs the device present and the endpoint's interface claimed by this handle.
  std::optional<UsbResult> Refusal(uint8_t endpoint) const {
    if (device_.unplugged) return UsbResult::NoDevice;
    for (const auto& config : device_.configurations) {
      for (const auto& iface : config.interfaces) {
        for (const auto& descriptor : iface.endpoints) {
          // The first descriptor with this address decides. An address found on no interface is
          // NotFound.
          if (descriptor.address != endpoint) continue;
          if (claimed_.count(iface.number) == 0) return UsbResult::NotFound;
          return std::nullopt;
        }
      }
    }
    return UsbResult::NotFound;
  }

  static std::optional<UsbTransferResult> NextFault(std::deque<UsbTransferResult>& faults,
                                                    unsigned timeout_ms) {
    if (faults.empty()) return std::nullopt;
    const UsbTransferResult fault = faults.front();
    faults.pop_front();
    // A Timeout fault lets the caller's time-out pass on the clock before it is returned, as a
    // real wait would.
    if (fault.result == UsbResult::Timeout) SleepFor(std::chrono::milliseconds(timeout_ms));
    return fault;
  }

  FakeUsbDevice& device_;
  std::set<uint8_t> claimed_;
};

class FakeListedDevice final : public UsbDevice {
 public:
  explicit FakeListedDevice(FakeUsbDevice& device) : device_(device) {}

  UsbDeviceInfo Info() override { return device_.info; }

  std::vector<UsbConfigDescriptor> Configurations() override {
    // A descriptor failure surfaces as an exception carrying the Io text.
    if (device_.descriptors_fail) throw IoError(UsbResultText(UsbResult::Io));
    return device_.configurations;
  }

  std::unique_ptr<UsbDeviceHandle> Open(UsbResult& error) override {
    // Unplugging is checked before open_error, and opens counts only successful opens.
    if (device_.unplugged) {
      error = UsbResult::NoDevice;
      return nullptr;
    }
    if (device_.open_error) {
      error = *device_.open_error;
      return nullptr;
    }
    ++device_.opens;
    return std::make_unique<FakeUsbHandle>(device_);
  }

 private:
  FakeUsbDevice& device_;
};

}  // namespace

FakeUsbDevice CmsisDapV2Device(std::string path, uint16_t vid, uint16_t pid,
                               std::shared_ptr<PacketEndpoint> endpoint, uint16_t max_packet_size,
                               bool with_swo) {
  FakeUsbDevice device;
  device.info = {std::move(path), vid, pid, 0xEF};
  // Index 4 names the interface and is linked to it through string_index below.
  device.strings = {{1, "Fake Probes"}, {2, "Fake CMSIS-DAP"}, {4, "CMSIS-DAP v2 Interface"}};
  UsbInterfaceDescriptor dap;
  dap.number = 0;
  dap.interface_class = 0xFF;
  dap.string_index = 4;
  // Both data endpoints share max_packet_size; the SWO endpoint exists only with with_swo.
  dap.endpoints = {{0x01, 0x02, max_packet_size}, {0x81, 0x02, max_packet_size}};
  if (with_swo) dap.endpoints.push_back({0x82, 0x02, max_packet_size});
  UsbConfigDescriptor config;
  config.value = 1;
  config.attributes = 0x80;
  config.max_power = 50;
  config.interfaces.push_back(std::move(dap));
  device.configurations.push_back(std::move(config));
  device.endpoint = std::move(endpoint);
  return device;
}

FakeUsbDevice& FakeUsbBackend::AddDevice(FakeUsbDevice device) {
  devices_.push_back(std::move(device));
  return devices_.back();
}

FakeUsbDevice& FakeUsbBackend::Device(const std::string& path) {
  for (auto& device : devices_) {
    if (device.info.path == path) return device;
  }
  throw ArgumentError("no fake USB device at " + path);
}

void FakeUsbBackend::Unplug(const std::string& path) { Device(path).unplugged = true; }

std::vector<std::unique_ptr<UsbDevice>> FakeUsbBackend::ListDevices() {
  // list_error fails the whole listing before any device is looked at.
  if (list_error) throw IoError(UsbResultText(*list_error));
  std::vector<std::unique_ptr<UsbDevice>> listed;
  for (auto& device : devices_) {
    // Each listed device holds a reference into devices_, which std::list keeps at a stable
    // address.
    if (!device.unplugged) listed.push_back(std::make_unique<FakeListedDevice>(device));
  }
  return listed;
}

}  // namespace ostrella::sim
