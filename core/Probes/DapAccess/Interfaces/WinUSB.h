#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Logging/ILogger.h"
#include "core/Probes/DapAccess/Interfaces/DapInterface.h"
#include "core/Probes/DapAccess/Interfaces/LateReply.h"
#include "core/Probes/DapAccess/Interfaces/UsbBackend.h"

namespace ostrella {

// How a bulk transfer ended, in the terms the texts use.
enum class BulkTransferKind {
  Success,
  IoTimedOut,
  // Any other failure of the USB library. The name comes from the Windows driver the transport
  // is named after; on every system it means the same.
  Win32Error,
  DeviceNotFound,
  Overflow,
  NotSupported,
};

std::string_view BulkTransferKindName(BulkTransferKind kind);

// libusb's result of a bulk transfer as one of the kinds above.
BulkTransferKind ToBulkTransferKind(UsbResult result);

// A CMSIS-DAP v2 probe: packets travel over a bulk OUT endpoint (commands) and a bulk IN
// endpoint (responses) of a vendor-specific interface; a third bulk IN endpoint carries SWO
// trace, which nothing reads. libusb-1.0 drives it (through WinUSB on Windows, usbfs on Linux).
class WinUSB final : public DapInterface {
 public:
  static constexpr unsigned kTransferTimeoutMs = 5000;
  static constexpr unsigned kDrainTimeoutMs = 1000;

  explicit WinUSB(const UsbDeviceInfo& entry);
  // Releases the interface and closes the device when still open.
  ~WinUSB() override;
  WinUSB(const WinUSB&) = delete;
  WinUSB& operator=(const WinUSB&) = delete;

  // The attached devices that carry a CMSIS-DAP v2 interface, once per such interface.
  // Failures are logged and never raised.
  static std::vector<UsbDeviceInfo> GetAllConnectedInterfaces();
  // One transport per entry of GetAllConnectedInterfaces, in its order.
  static std::vector<std::unique_ptr<WinUSB>> GetAllConnectedWinUSBInterfaces();

  static bool IsCmsisDapInterface(const UsbInterfaceDescriptor& iface);
  static bool CheckEndpoint(const UsbInterfaceDescriptor& iface, size_t index, uint8_t direction,
                            uint8_t type);
  // The id of a device without a path: "VVVV_PPPP_AA_BB" in upper-case hexadecimal. The tool
  // has nothing to put in the last two fields, which stay 0.
  static std::string GenerateDeviceUniqueId(int32_t vid, int32_t pid, int32_t a = 0, int32_t b = 0);
  // The attached device whose id is `id` (exact match), or none. Despite the name, no serial
  // number is read: the id is the one a transport is made with, the device's bus-port path.
  static std::unique_ptr<UsbDevice> FindDeviceBySerialNumber(const std::string& id);

  // The stable id that names the probe in every text and finds it again at Open.
  const std::string& DeviceId() const { return id_; }

  bool IsBulk() const override { return true; }
  int32_t Vid() const override { return vid_; }
  int32_t Pid() const override { return pid_; }
  std::string VendorName() const override { return vendor_name_; }
  std::string ProductName() const override { return product_name_; }
  // While the device owes a reply (after a read time-out or a reply to another command, on this
  // object or another) the open waits for it as long as for any reply, instead of the usual
  // drain.
  void Open() override;
  void Close() override;
  // A read that times out raises ReplyTimeoutError, and so does every read and write after it
  // until the next Open; other failures give an empty packet.
  std::vector<uint8_t> Read() override;
  void Write(const std::vector<uint8_t>& packet) override;
  void MarkOutOfStep(std::exception_ptr failure) override;

 private:
  class ClaimedInterface;

  void OpenDevice();
  size_t ReadBufferSize() const;

  int32_t vid_;
  int32_t pid_;
  std::string vendor_name_;
  std::string product_name_;
  std::string id_;
  LateReply late_reply_;
  std::shared_ptr<ILogger> logger_;
  // The "WinUSB.Static" category, which parts of Open and Write log under.
  std::shared_ptr<ILogger> static_logger_;
  std::unique_ptr<ClaimedInterface> device_;
  UsbEndpointDescriptor out_{};
  UsbEndpointDescriptor in_{};
  bool closed_ = true;
};

}  // namespace ostrella
