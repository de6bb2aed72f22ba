#include "core/Probes/DapAccess/Interfaces/WinUSB.h"

#include <algorithm>
#include <utility>

#include "core/Logging/LogManager.h"
#include "core/Probes/DapAccess/Interfaces/DeviceError.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {
namespace {

constexpr uint8_t kDirectionOut = 0x00;
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeBulk = 2;
constexpr uint8_t kVendorSpecificClass = 0xFF;
constexpr std::string_view kMarker = "CMSIS-DAP";

// The listing and the interface test take it from the factory at each use rather than once:
// the factory in force is the one start-up installed, and a test that installs another sees
// these lines too. A transport takes it once, with its own logger.
std::shared_ptr<ILogger> StaticLogger() {
  return LogManager::Factory()->CreateLogger("WinUSB.Static");
}

// Bulk access serves vendor-specific interfaces only; a device without one is bound to drivers
// of other kinds (HID, mass storage, hubs) and is not looked at further, nor opened.
bool HasVendorInterface(const std::vector<UsbConfigDescriptor>& configurations) {
  return std::any_of(configurations.begin(), configurations.end(), [](const auto& config) {
    return std::any_of(config.interfaces.begin(), config.interfaces.end(), [](const auto& iface) {
      return iface.interface_class == kVendorSpecificClass;
    });
  });
}

std::string IdOf(const UsbDeviceInfo& info) {
  return info.path.empty() ? WinUSB::GenerateDeviceUniqueId(info.vendor_id, info.product_id)
                           : info.path;
}

void ReadInterfaceStrings(UsbDeviceHandle& handle, UsbConfigDescriptor& config) {
  for (auto& iface : config.interfaces) {
    iface.interface_string = handle.StringDescriptor(iface.string_index);
  }
}

std::string EndpointTypeName(uint8_t attributes) {
  switch (attributes & 3) {
    case 0:
      return "control";
    case 1:
      return "isochronous";
    case 2:
      return "bulk";
    default:
      return "interrupt";
  }
}

std::string DescribeConfiguration(const UsbConfigDescriptor& config) {
  std::string text = "bConfigurationValue=" + std::to_string(config.value) + ", bmAttributes=0x" +
                     HexUpper(config.attributes, 2) +
                     ", MaxPower=" + std::to_string(config.max_power * 2) + "mA" +
                     ", bNumInterfaces=" + std::to_string(config.interfaces.size());
  for (const auto& iface : config.interfaces) {
    text += "; Interface " + std::to_string(iface.number) + ": bInterfaceClass=0x" +
            HexUpper(iface.interface_class, 2) + ", bInterfaceSubClass=0x" +
            HexUpper(iface.interface_subclass, 2) + ", bInterfaceProtocol=0x" +
            HexUpper(iface.interface_protocol, 2) + ", Endpoints=[";
    for (size_t i = 0; i < iface.endpoints.size(); ++i) {
      const auto& endpoint = iface.endpoints[i];
      if (i > 0) text += ", ";
      text += "0x" + HexUpper(endpoint.address, 2) + " " + EndpointTypeName(endpoint.attributes) +
              " " + std::to_string(endpoint.max_packet_size);
    }
    text += "]";
  }
  return text;
}

std::string EndpointDetails(const UsbEndpointDescriptor& endpoint) {
  return "MaxPacketSize=" + std::to_string(endpoint.max_packet_size) +
         ", EndpointID=" + HexUpper(endpoint.address, 2) +
         ", Attributes=" + HexUpper(endpoint.attributes, 2);
}

std::string KindText(BulkTransferKind kind) {
  switch (kind) {
    case BulkTransferKind::DeviceNotFound:
      return "USB设备未找到";
    case BulkTransferKind::NotSupported:
      return "USB操作不支持";
    case BulkTransferKind::Win32Error:
      return "Windows系统错误 - 可能需要管理员权限或设备驱动程序问题";
    case BulkTransferKind::Overflow:
      return "USB缓冲区溢出";
    default:
      return "未知错误: " + std::string(BulkTransferKindName(kind));
  }
}

DeviceError DeviceErrorWithCause(const std::string& text, UsbResult result) {
  IoError cause(UsbResultText(result));
  return DeviceError(text + cause.Message(), std::make_exception_ptr(cause));
}

// Opens a listed device and adds each of its CMSIS-DAP interfaces to `found`; a device without
// a path cannot be opened.
void CollectCmsisDapInterfaces(UsbDevice& device, const UsbDeviceInfo& info,
                               std::vector<UsbConfigDescriptor>& configurations, ILogger& log,
                               std::vector<UsbDeviceInfo>& found) {
  UsbResult error = UsbResult::Success;
  const std::unique_ptr<UsbDeviceHandle> handle = info.path.empty() ? nullptr : device.Open(error);
  if (!handle) {
    log.LogWarning("无法获取设备详细信息");
    return;
  }
  log.LogDebug("=== 获取和接口信息 ===");
  for (auto& config : configurations) {
    log.LogDebug("配置: " + handle->StringDescriptor(config.string_index).value_or(""));
    log.LogDebug(DescribeConfiguration(config));
    ReadInterfaceStrings(*handle, config);
    for (const auto& iface : config.interfaces) {
      if (!WinUSB::IsCmsisDapInterface(iface)) continue;
      log.LogDebug("  *** 这是CMSIS-DAP接口 ***");
      found.push_back(info);
    }
  }
  log.LogDebug("usb class = 0x" + HexUpper(info.device_class, 2));
}

// One listed device: passed over unopened and unlogged without a vendor-specific interface,
// else described and searched. A failure while searching it is logged here.
void InspectDevice(UsbDevice& device, ILogger& log, std::vector<UsbDeviceInfo>& found) {
  const UsbDeviceInfo info = device.Info();
  std::vector<UsbConfigDescriptor> configurations = device.Configurations();
  if (!HasVendorInterface(configurations)) return;
  log.LogDebug("设备路径: " + info.path);
  log.LogDebug("VID: 0x" + HexUpper(info.vendor_id, 4));
  log.LogDebug("PID: 0x" + HexUpper(info.product_id, 4));
  log.LogDebug("设备类型: libusb");
  try {
    CollectCmsisDapInterfaces(device, info, configurations, log, found);
  } catch (const std::exception& e) {
    log.LogError("获取设备详细信息时出错: " + std::string(e.what()), &e);
  }
  log.LogDebug("---");
}

}  // namespace

std::string_view BulkTransferKindName(BulkTransferKind kind) {
  switch (kind) {
    case BulkTransferKind::Success:
      return "Success";
    case BulkTransferKind::IoTimedOut:
      return "IoTimedOut";
    case BulkTransferKind::Win32Error:
      return "Win32Error";
    case BulkTransferKind::DeviceNotFound:
      return "DeviceNotFound";
    case BulkTransferKind::Overflow:
      return "Overflow";
    case BulkTransferKind::NotSupported:
      break;
  }
  return "NotSupported";
}

// The libusb results as transfer kinds:
//   LIBUSB_SUCCESS              -> Success
//   LIBUSB_ERROR_TIMEOUT        -> IoTimedOut
//   LIBUSB_ERROR_NO_DEVICE      -> DeviceNotFound
//   LIBUSB_ERROR_OVERFLOW       -> Overflow
//   LIBUSB_ERROR_NOT_SUPPORTED  -> NotSupported
//   every other error (IO, PIPE, ACCESS, BUSY, NOT_FOUND, INTERRUPTED, NO_MEM,
//   INVALID_PARAM, OTHER): the operating system refused the transfer -> Win32Error,
//   the one kind that earns a retry.
BulkTransferKind ToBulkTransferKind(UsbResult result) {
  switch (result) {
    case UsbResult::Success:
      return BulkTransferKind::Success;
    case UsbResult::Timeout:
      return BulkTransferKind::IoTimedOut;
    case UsbResult::NoDevice:
      return BulkTransferKind::DeviceNotFound;
    case UsbResult::Overflow:
      return BulkTransferKind::Overflow;
    case UsbResult::NotSupported:
      return BulkTransferKind::NotSupported;
    default:
      return BulkTransferKind::Win32Error;
  }
}

// The open device with the CMSIS-DAP interface claimed. Destroying it releases the claim and
// closes the device, so a failed Open or a forgotten Close leaves nothing held.
class WinUSB::ClaimedInterface {
 public:
  explicit ClaimedInterface(std::unique_ptr<UsbDeviceHandle> handle) : handle_(std::move(handle)) {}
  ~ClaimedInterface() {
    // Cleanup after a failure or on destruction: a release that fails here changes nothing,
    // since closing the device right after frees the claim in the operating system as well.
    if (claimed_) handle_->ReleaseInterface(number_);
  }
  ClaimedInterface(const ClaimedInterface&) = delete;
  ClaimedInterface& operator=(const ClaimedInterface&) = delete;

  UsbDeviceHandle& Handle() { return *handle_; }

  UsbResult Claim(uint8_t number) {
    const UsbResult result = handle_->ClaimInterface(number);
    claimed_ = result == UsbResult::Success;
    number_ = number;
    return result;
  }

  UsbResult Release() {
    if (!claimed_) return UsbResult::Success;
    claimed_ = false;
    return handle_->ReleaseInterface(number_);
  }

 private:
  std::unique_ptr<UsbDeviceHandle> handle_;
  uint8_t number_ = 0;
  bool claimed_ = false;
};

WinUSB::WinUSB(const UsbDeviceInfo& entry)
    : vid_(entry.vendor_id),
      pid_(entry.product_id),
      vendor_name_("0x" + HexUpper(entry.vendor_id, 4)),
      product_name_("0x" + HexUpper(entry.product_id, 4)),
      id_(IdOf(entry)),
      late_reply_(id_),
      logger_(LogManager::GetLogger<WinUSB>()),
      static_logger_(StaticLogger()) {
  SetPacketSize(64);
  SetPacketCount(1);
}

WinUSB::~WinUSB() = default;

std::string WinUSB::GenerateDeviceUniqueId(int32_t vid, int32_t pid, int32_t a, int32_t b) {
  return HexUpper(static_cast<uint16_t>(vid), 4) + "_" + HexUpper(static_cast<uint16_t>(pid), 4) +
         "_" + HexUpper(static_cast<uint8_t>(a), 2) + "_" + HexUpper(static_cast<uint8_t>(b), 2);
}

bool WinUSB::CheckEndpoint(const UsbInterfaceDescriptor& iface, size_t index, uint8_t direction,
                           uint8_t type) {
  if (index >= iface.endpoints.size()) return false;
  const UsbEndpointDescriptor& endpoint = iface.endpoints[index];
  StaticLogger()->LogDebug("ep id = " + std::to_string(endpoint.address));
  return (endpoint.address & 0x80) == direction && (endpoint.attributes & 3) == type;
}

bool WinUSB::IsCmsisDapInterface(const UsbInterfaceDescriptor& iface) {
  auto log = StaticLogger();
  const std::string name = iface.interface_string.value_or("");
  if (name.empty() || name.find(kMarker) == std::string::npos) {
    log->LogDebug("接口名称检查失败: '" + name + "'");
    return false;
  }
  if (iface.interface_class != kVendorSpecificClass) {
    log->LogDebug("接口类别检查失败: 0x" + HexUpper(iface.interface_class, 2) + " (期望: 0xFF)");
    return false;
  }
  if (iface.interface_subclass != 0x00) {
    log->LogDebug("接口子类别检查失败: 0x" + HexUpper(iface.interface_subclass, 2) +
                  " (期望: 0x00)");
    return false;
  }
  const size_t count = iface.endpoints.size();
  if (count < 2 || count > 3) {
    log->LogDebug("端点数量检查失败: " + std::to_string(count) + " (期望: 2或3)");
    return false;
  }
  if (!CheckEndpoint(iface, 0, kDirectionOut, kTypeBulk)) {
    log->LogDebug("端点0检查失败: 期望bulk out");
    return false;
  }
  if (!CheckEndpoint(iface, 1, kDirectionIn, kTypeBulk)) {
    log->LogDebug("端点1检查失败: 期望bulk in");
    return false;
  }
  if (count == 3 && !CheckEndpoint(iface, 2, kDirectionIn, kTypeBulk)) {
    log->LogDebug("端点2检查失败: 期望bulk in");
    return false;
  }
  log->LogDebug("    CMSIS-DAP接口验证通过!");
  return true;
}

std::vector<UsbDeviceInfo> WinUSB::GetAllConnectedInterfaces() {
  auto log = StaticLogger();
  std::vector<UsbDeviceInfo> found;
  try {
    std::vector<std::unique_ptr<UsbDevice>> devices = UsbBackend::Current().ListDevices();
    log->LogDebug("找到 " + std::to_string(devices.size()) + " 个USB设备");
    log->LogDebug("");
    for (auto& device : devices) {
      try {
        InspectDevice(*device, *log, found);
      } catch (const std::exception& e) {
        log->LogError("访问设备时出错: " + std::string(e.what()), &e);
        log->LogDebug("---");
      }
    }
  } catch (const std::exception& e) {
    log->LogError("枚举USB设备时发生错误: " + std::string(e.what()), &e);
  }
  return found;
}

std::vector<std::unique_ptr<WinUSB>> WinUSB::GetAllConnectedWinUSBInterfaces() {
  std::vector<std::unique_ptr<WinUSB>> interfaces;
  for (const UsbDeviceInfo& entry : GetAllConnectedInterfaces()) {
    try {
      interfaces.push_back(std::make_unique<WinUSB>(entry));
    } catch (const std::exception& e) {
      StaticLogger()->LogError("创建WinUSB接口时发生错误: " + std::string(e.what()), &e);
    }
  }
  return interfaces;
}

std::unique_ptr<UsbDevice> WinUSB::FindDeviceBySerialNumber(const std::string& id) {
  for (auto& device : UsbBackend::Current().ListDevices()) {
    // The id is compared first: another device that cannot be described must not stand in
    // the way of this one.
    if (IdOf(device->Info()) != id) continue;
    if (HasVendorInterface(device->Configurations())) return std::move(device);
  }
  return nullptr;
}

void WinUSB::Open() {
  if (!closed_) throw InvalidOperationError("设备已经打开");
  try {
    OpenDevice();
  } catch (const DeviceError&) {
    throw;
  } catch (const std::exception&) {
    throw DeviceError("打开探针 " + id_ + " 时发生错误", std::current_exception());
  }
}

void WinUSB::OpenDevice() {
  UsbBackend& backend = UsbBackend::Current();
  std::unique_ptr<UsbDevice> device = FindDeviceBySerialNumber(id_);
  if (!device) throw DeviceError("未找到探针 " + id_);

  UsbResult error = UsbResult::Other;
  std::unique_ptr<UsbDeviceHandle> handle = device->Open(error);
  if (!handle) {
    // libusb answers "not supported" for a device that none of its drivers can reach; on
    // Windows that is a device not bound to WinUSB.
    if (error == UsbResult::NotSupported) throw DeviceError("设备 " + id_ + " 不是WinUSB设备");
    throw DeviceError("无法打开探针 " + id_,
                      std::make_exception_ptr(IoError(UsbResultText(error))));
  }
  auto claimed = std::make_unique<ClaimedInterface>(std::move(handle));

  std::vector<UsbConfigDescriptor> configurations = device->Configurations();
  std::optional<UsbInterfaceDescriptor> dap;
  if (!configurations.empty()) {
    ReadInterfaceStrings(claimed->Handle(), configurations.front());
    for (const auto& iface : configurations.front().interfaces) {
      if (IsCmsisDapInterface(iface)) {
        dap = iface;
        break;
      }
    }
  }
  if (!dap) throw DeviceError("探针 " + id_ + " 没有CMSIS-DAP v2接口");

  const auto& endpoints = dap->endpoints;
  CheckEndpoint(*dap, 0, kDirectionOut, kTypeBulk);
  logger_->LogDebug("ep out info " + std::to_string(endpoints[0].max_packet_size));
  CheckEndpoint(*dap, 1, kDirectionIn, kTypeBulk);
  if (endpoints.size() == 3) CheckEndpoint(*dap, 2, kDirectionIn, kTypeBulk);

  // Claiming the interface is what makes its endpoints usable (WinUSB opens its pipes here).
  const UsbResult claim = claimed->Claim(dap->number);
  if (claim != UsbResult::Success) throw DeviceErrorWithCause("无法打开OUT端点: ", claim);

  out_ = endpoints[0];
  in_ = endpoints[1];
  logger_->LogInformation("OUT端点打开成功: " + std::to_string(out_.max_packet_size));
  logger_->LogDebug("OUT端点详细信息: " + EndpointDetails(out_));
  static_logger_->LogDebug("IN端点打开成功: " + std::to_string(in_.max_packet_size));
  logger_->LogDebug("IN端点详细信息: " + EndpointDetails(in_));
  if (endpoints.size() == 3) {
    static_logger_->LogDebug("SWO端点打开成功: " + std::to_string(endpoints[2].max_packet_size));
  }

  device_ = std::move(claimed);
  closed_ = false;

  // A response left over from an earlier use of the probe would answer our first command.
  // Whatever comes (or nothing, after the time-out) is discarded. When the probe still owes a
  // reply (a read timed out, or a reply answered another command), it may take as long as any
  // reply may.
  const unsigned drain_ms =
      late_reply_.Opened(backend.OwedReplies()) ? kTransferTimeoutMs : kDrainTimeoutMs;
  std::vector<uint8_t> stale(ReadBufferSize());
  device_->Handle().BulkRead(in_.address, stale, drain_ms);
}

size_t WinUSB::ReadBufferSize() const {
  // Never below the endpoint's packet size: a full-size packet into a smaller buffer would
  // overflow and lose the response.
  const size_t packet = PacketSize() > 0 ? static_cast<size_t>(PacketSize()) : 0;
  return std::max<size_t>(packet, in_.max_packet_size);
}

std::vector<uint8_t> WinUSB::Read() {
  if (closed_) return {};
  late_reply_.ThrowIfOutOfStep();
  std::vector<uint8_t> buffer(ReadBufferSize());
  const UsbTransferResult result =
      device_->Handle().BulkRead(in_.address, buffer, kTransferTimeoutMs);
  if (result.result == UsbResult::Timeout && result.transferred == 0) {
    late_reply_.TimedOut(ReplyTimeoutError("探针 " + id_, kTransferTimeoutMs));
  }
  if (result.transferred == 0) return {};
  buffer.resize(std::min(result.transferred, buffer.size()));
  return buffer;
}

void WinUSB::MarkOutOfStep(std::exception_ptr failure) {
  late_reply_.MarkOutOfStep(std::move(failure));
}

void WinUSB::Write(const std::vector<uint8_t>& packet) {
  if (closed_) throw InvalidOperationError("设备已关闭");
  late_reply_.ThrowIfOutOfStep();
  logger_->LogDebug("开始写入数据");
  try {
    ILogger& log = *static_logger_;
    UsbDeviceHandle& handle = device_->Handle();
    log.LogDebug("准备写入 " + std::to_string(packet.size()) + " 字节到OUT端点");
    UsbTransferResult result = handle.BulkWrite(out_.address, packet, kTransferTimeoutMs);
    BulkTransferKind kind = ToBulkTransferKind(result.result);

    if (kind == BulkTransferKind::Win32Error) {
      log.LogDebug("检测到Win32Error，尝试修复措施...");
      log.LogDebug("尝试重新打开OUT端点...");
      // Clearing the halt resets the pipe as reopening it would: a stall is cleared and the
      // data toggle starts afresh.
      const UsbResult reset = handle.ClearHalt(out_.address);
      if (reset == UsbResult::Success) {
        result = handle.BulkWrite(out_.address, packet, kTransferTimeoutMs);
        kind = ToBulkTransferKind(result.result);
        log.LogDebug("重新打开后写入结果: " + std::string(BulkTransferKindName(kind)) +
                     ", bytesWritten = " + std::to_string(result.transferred));
      } else {
        log.LogDebug("重新打开端点失败: " + UsbResultText(reset));
      }
    }

    if (kind != BulkTransferKind::Success) {
      throw DeviceError("探针 " + id_ + " USB写入失败: " + KindText(kind) + " (" +
                        std::string(BulkTransferKindName(kind)) + ")");
    }
    if (result.transferred == packet.size()) {
      log.LogDebug("USB写入成功: " + std::to_string(result.transferred) + " 字节");
      return;
    }
    throw DeviceError("探针 " + id_ + " 写入数据不完整: 期望 " + std::to_string(packet.size()) +
                      " 字节，实际写入 " + std::to_string(result.transferred) + " 字节");
  } catch (const std::exception&) {
    throw DeviceError("向探针 " + id_ + " 写入数据时发生错误", std::current_exception());
  }
}

void WinUSB::Close() {
  if (closed_) throw InvalidOperationError("设备已经关闭");
  closed_ = true;
  std::unique_ptr<ClaimedInterface> device = std::move(device_);
  out_ = {};
  in_ = {};
  try {
    const UsbResult released = device->Release();
    device.reset();
    // A device that is gone holds no claim any more: nothing is left to release.
    if (released != UsbResult::Success && released != UsbResult::NoDevice) {
      throw IoError(UsbResultText(released));
    }
  } catch (const std::exception&) {
    throw DeviceError("关闭探针 " + id_ + " 时发生错误", std::current_exception());
  }
}

}  // namespace ostrella
