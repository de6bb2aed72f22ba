#include <libusb-1.0/libusb.h>

#include <array>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/UsbBackend.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {
namespace {

UsbResult ToUsbResult(int code) {
  switch (code) {
    case LIBUSB_SUCCESS:
      return UsbResult::Success;
    case LIBUSB_ERROR_IO:
      return UsbResult::Io;
    case LIBUSB_ERROR_INVALID_PARAM:
      return UsbResult::InvalidParam;
    case LIBUSB_ERROR_ACCESS:
      return UsbResult::Access;
    case LIBUSB_ERROR_NO_DEVICE:
      return UsbResult::NoDevice;
    case LIBUSB_ERROR_NOT_FOUND:
      return UsbResult::NotFound;
    case LIBUSB_ERROR_BUSY:
      return UsbResult::Busy;
    case LIBUSB_ERROR_TIMEOUT:
      return UsbResult::Timeout;
    case LIBUSB_ERROR_OVERFLOW:
      return UsbResult::Overflow;
    case LIBUSB_ERROR_PIPE:
      return UsbResult::Pipe;
    case LIBUSB_ERROR_INTERRUPTED:
      return UsbResult::Interrupted;
    case LIBUSB_ERROR_NO_MEM:
      return UsbResult::NoMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return UsbResult::NotSupported;
    default:
      return code >= 0 ? UsbResult::Success : UsbResult::Other;
  }
}

class LibUsbHandle final : public UsbDeviceHandle {
 public:
  explicit LibUsbHandle(libusb_device_handle* handle) : handle_(handle) {}
  ~LibUsbHandle() override { libusb_close(handle_); }
  LibUsbHandle(const LibUsbHandle&) = delete;
  LibUsbHandle& operator=(const LibUsbHandle&) = delete;

  std::optional<std::string> StringDescriptor(uint8_t index) override {
    if (index == 0) return std::nullopt;
    std::array<unsigned char, 256> text{};
    const int length = libusb_get_string_descriptor_ascii(handle_, index, text.data(),
                                                          static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    return std::string(text.begin(), text.begin() + std::min<int>(length, text.size()));
  }

  UsbResult ClaimInterface(uint8_t number) override {
    // Not every platform can detach kernel drivers (Windows cannot, and needs none); the claim
    // itself reports whether the interface is free.
    libusb_set_auto_detach_kernel_driver(handle_, 1);
    return ToUsbResult(libusb_claim_interface(handle_, number));
  }

  UsbResult ReleaseInterface(uint8_t number) override {
    return ToUsbResult(libusb_release_interface(handle_, number));
  }

  UsbResult ClearHalt(uint8_t endpoint) override {
    return ToUsbResult(libusb_clear_halt(handle_, endpoint));
  }

  UsbTransferResult BulkWrite(uint8_t endpoint, std::span<const uint8_t> data,
                              unsigned timeout_ms) override {
    // libusb takes a mutable buffer for both directions; it never writes to an OUT buffer.
    return Transfer(endpoint, const_cast<uint8_t*>(data.data()), data.size(), timeout_ms);
  }

  UsbTransferResult BulkRead(uint8_t endpoint, std::span<uint8_t> buffer,
                             unsigned timeout_ms) override {
    return Transfer(endpoint, buffer.data(), buffer.size(), timeout_ms);
  }

 private:
  UsbTransferResult Transfer(uint8_t endpoint, uint8_t* data, size_t length, unsigned timeout_ms) {
    if (length > static_cast<size_t>(INT_MAX)) return {UsbResult::InvalidParam, 0};
    int transferred = 0;
    const int code = libusb_bulk_transfer(handle_, endpoint, data, static_cast<int>(length),
                                          &transferred, timeout_ms);
    const size_t moved = transferred > 0 ? static_cast<size_t>(transferred) : 0;
    return {ToUsbResult(code), std::min(moved, length)};
  }

  libusb_device_handle* const handle_;
};

UsbInterfaceDescriptor ToInterface(const libusb_interface_descriptor& setting) {
  UsbInterfaceDescriptor result;
  result.number = setting.bInterfaceNumber;
  result.interface_class = setting.bInterfaceClass;
  result.interface_subclass = setting.bInterfaceSubClass;
  result.interface_protocol = setting.bInterfaceProtocol;
  result.string_index = setting.iInterface;
  for (int i = 0; i < setting.bNumEndpoints; ++i) {
    const libusb_endpoint_descriptor& endpoint = setting.endpoint[i];
    result.endpoints.push_back(
        {endpoint.bEndpointAddress, endpoint.bmAttributes, endpoint.wMaxPacketSize});
  }
  return result;
}

class LibUsbDevice final : public UsbDevice {
 public:
  explicit LibUsbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}
  ~LibUsbDevice() override { libusb_unref_device(device_); }
  LibUsbDevice(const LibUsbDevice&) = delete;
  LibUsbDevice& operator=(const LibUsbDevice&) = delete;

  UsbDeviceInfo Info() override {
    // The device descriptor is cached by libusb; reading it cannot fail since libusb 1.0.16.
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device_, &descriptor);
    UsbDeviceInfo info;
    info.vendor_id = descriptor.idVendor;
    info.product_id = descriptor.idProduct;
    info.device_class = descriptor.bDeviceClass;
    // USB allows at most seven tiers of hubs below the root.
    std::array<uint8_t, 7> ports{};
    const int depth =
        libusb_get_port_numbers(device_, ports.data(), static_cast<int>(ports.size()));
    if (depth > 0) {
      info.path = std::to_string(libusb_get_bus_number(device_)) + "-";
      for (int i = 0; i < depth; ++i) {
        if (i > 0) info.path += ".";
        info.path += std::to_string(ports[static_cast<size_t>(i)]);
      }
    }
    return info;
  }

  std::vector<UsbConfigDescriptor> Configurations() override {
    const libusb_device_descriptor descriptor = Descriptor();
    std::vector<UsbConfigDescriptor> configurations;
    for (uint8_t index = 0; index < descriptor.bNumConfigurations; ++index) {
      libusb_config_descriptor* raw = nullptr;
      const int code = libusb_get_config_descriptor(device_, index, &raw);
      if (code != LIBUSB_SUCCESS) throw IoError(UsbResultText(ToUsbResult(code)));
      std::unique_ptr<libusb_config_descriptor, decltype(&libusb_free_config_descriptor)> config(
          raw, &libusb_free_config_descriptor);
      UsbConfigDescriptor result;
      result.value = config->bConfigurationValue;
      result.attributes = config->bmAttributes;
      result.max_power = config->MaxPower;
      result.string_index = config->iConfiguration;
      for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface_entry = config->interface[i];
        if (interface_entry.num_altsetting > 0) {
          result.interfaces.push_back(ToInterface(interface_entry.altsetting[0]));
        }
      }
      configurations.push_back(std::move(result));
    }
    return configurations;
  }

  std::unique_ptr<UsbDeviceHandle> Open(UsbResult& error) override {
    libusb_device_handle* handle = nullptr;
    const int code = libusb_open(device_, &handle);
    if (code != LIBUSB_SUCCESS || handle == nullptr) {
      error = code != LIBUSB_SUCCESS ? ToUsbResult(code) : UsbResult::Other;
      return nullptr;
    }
    return std::make_unique<LibUsbHandle>(handle);
  }

 private:
  libusb_device_descriptor Descriptor() {
    libusb_device_descriptor descriptor{};
    const int code = libusb_get_device_descriptor(device_, &descriptor);
    if (code != LIBUSB_SUCCESS) throw IoError(UsbResultText(ToUsbResult(code)));
    return descriptor;
  }

  libusb_device* const device_;
};

class LibUsbBackend final : public UsbBackend {
 public:
  // A machine without USB (no usbfs) cannot give a context; it simply has no devices.
  // libusb_exit is never called: a probe still in use by a worker thread while the process
  // exits must not find the library torn down under it.
  // Unlike hidapi, libusb may be called from several threads at once once its context exists:
  // the context is made here, once, under the guard of the function-local static that holds the
  // backend, no option is set on it afterwards and it is never torn down, so nothing here needs a
  // lock of its own.
  LibUsbBackend() {
    if (libusb_init(&context_) != LIBUSB_SUCCESS) context_ = nullptr;
  }

  std::vector<std::unique_ptr<UsbDevice>> ListDevices() override {
    std::vector<std::unique_ptr<UsbDevice>> devices;
    if (context_ == nullptr) return devices;
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &raw);
    if (count < 0) throw IoError(UsbResultText(ToUsbResult(static_cast<int>(count))));
    // Each listed device takes a reference of its own, so the list can go with its references.
    std::unique_ptr<libusb_device*, void (*)(libusb_device**)> list(
        raw, [](libusb_device** devices_list) { libusb_free_device_list(devices_list, 1); });
    for (ssize_t i = 0; i < count; ++i) devices.push_back(std::make_unique<LibUsbDevice>(raw[i]));
    return devices;
  }

 private:
  libusb_context* context_ = nullptr;
};

}  // namespace

UsbBackend& UsbBackend::System() {
  static LibUsbBackend backend;
  return backend;
}

}  // namespace ostrella
