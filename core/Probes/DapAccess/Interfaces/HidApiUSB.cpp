/*
 * Serves CMSIS-DAP probes over HID. GetAllConnectedInterfaces lists HID devices and keeps those
 * that look like probes by product string, path or a VID/PID allow list. It then checks that each
 * can be opened and described, and wraps it with a fresh device object for its path. Open, Close,
 * Read and Write pass through to that device, each packet travelling as one report of PacketSize
 * bytes.
 */
#include "core/Probes/DapAccess/Interfaces/HidApiUSB.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/Logging/LogManager.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {
namespace {

// A USB vendor and product ID pair for the lists below.
struct UsbId {
  uint16_t vid;
  uint16_t pid;
};

// Probes whose product string does not say "CMSIS-DAP".
constexpr std::array<UsbId, 21> kAllowList{{
    {0x0D28, 0x0204}, {0x03EB, 0x2111}, {0x03EB, 0x2140}, {0x03EB, 0x2141}, {0x03EB, 0x2144},
    {0x03EB, 0x2145}, {0x03EB, 0x216C}, {0x03EB, 0x2175}, {0x04B4, 0xF138}, {0x04B4, 0xF148},
    {0x04B4, 0xF151}, {0x04B4, 0xF152}, {0x04B4, 0xF154}, {0x04B4, 0xF155}, {0x04B4, 0xF166},
    {0xC251, 0x2750}, {0x30CC, 0x9527}, {0x1FC9, 0x0090}, {0x1FC9, 0x0143}, {0x1A86, 0x8011},
    {0x2A86, 0x8011},
}};

// Interfaces that say "CMSIS-DAP" but are not served through HID here.
constexpr std::array<UsbId, 2> kSkipList{{{0x1FC9, 0x0090}, {0x1FC9, 0x0143}}};

// Linear search, since the lists are short.
template <size_t N>
bool OnList(const std::array<UsbId, N>& list, uint16_t vid, uint16_t pid) {
  return std::any_of(list.begin(), list.end(),
                     [&](const UsbId& id) { return id.vid == vid && id.pid == pid; });
}

constexpr std::string_view kMarker = "CMSIS-DAP";

}  // namespace

// Names and IDs are copied from the description taken at enumeration time.
HidApiUSB::HidApiUSB(std::unique_ptr<MyDevice> device, const HidDeviceInfo& properties)
    : device_(std::move(device)),
      vid_(properties.vendor_id),
      pid_(properties.product_id),
      vendor_name_(properties.manufacturer_string),
      product_name_(properties.product_string) {
  if (!device_) throw ArgumentNullError("device");
  // Set here so that a HID transport starts at 64-byte packets with one in flight.
  SetPacketSize(64);
  SetPacketCount(1);
}

bool HidApiUSB::IsCandidate(const HidDeviceInfo& entry) {
  // The skip list is tested first: both of its pairs also appear on the allow list, and they are
  // refused here anyway.
  if (OnList(kSkipList, entry.vendor_id, entry.product_id)) return false;
  return entry.product_string.find(kMarker) != std::string::npos ||
         OnList(kAllowList, entry.vendor_id, entry.product_id) ||
         entry.path.find(kMarker) != std::string::npos;
}

std::vector<std::unique_ptr<HidApiUSB>> HidApiUSB::GetAllConnectedInterfaces() {
  HidBackend& backend = HidBackend::Current();
  std::vector<std::unique_ptr<HidApiUSB>> interfaces;
  // Candidates are chosen from what the enumeration reports, so devices that are not probes
  // (a keyboard whose node only root may open) are never touched; a candidate that cannot be
  // opened costs only itself.
  for (const HidDeviceInfo& entry : backend.Enumerate()) {
    if (!IsCandidate(entry)) continue;
    std::string error;
    std::unique_ptr<HidDevice> opened = backend.OpenPath(entry.path, error);
    HidDeviceInfo properties;
    // A device counts only if it both opens and describes itself; the error text comes from
    // whichever step failed.
    const bool described = opened && opened->DeviceInfo(properties);
    if (opened && !described) error = opened->ErrorText();
    if (!described) {
      LogManager::GetLogger<HidApiUSB>()->LogWarning(
          "跳过无法打开的HID设备 " + entry.path + " (VID: 0x" + HexUpper(entry.vendor_id, 4) +
          ", PID: 0x" + HexUpper(entry.product_id, 4) + ", \"" + entry.product_string +
          "\"): " + error);
      continue;
    }
    // The handle used for the check goes out of scope at the end of this iteration, and the
    // interface gets its own device object for the reported path.
    interfaces.push_back(
        std::make_unique<HidApiUSB>(std::make_unique<MyDevice>(properties.path), properties));
  }
  return interfaces;
}

void HidApiUSB::Open() {
  try {
    device_->OpenPath();
  } catch (const std::exception& e) {
    // Rewrapped as a plain Exception that carries the original message.
    throw Exception(std::string("打开设备失败：") + e.what());
  }
}

void HidApiUSB::Close() { device_->Close(); }

// Each read asks for one report of PacketSize bytes.
std::vector<uint8_t> HidApiUSB::Read() { return device_->Read(PacketSize()); }

void HidApiUSB::MarkOutOfStep(std::exception_ptr failure) {
  device_->MarkOutOfStep(std::move(failure));
}

void HidApiUSB::Write(const std::vector<uint8_t>& packet) {
  const int32_t size = PacketSize();
  if (size <= 0) throw ArgumentOutOfRangeError("PacketSize");
  // A packet longer than one report is refused rather than split. With 64-byte packets, a 9-byte
  // packet becomes a 65-byte report: 0, the 9 bytes, then 55 zeros.
  if (packet.size() > static_cast<size_t>(size)) {
    throw ArgumentError("数据包长度 " + std::to_string(packet.size()) + " 字节超过包大小 " +
                        std::to_string(size) + " 字节");
  }
  // Report ID 0 first, then the packet, zero-filled to a whole report.
  std::vector<uint8_t> report(static_cast<size_t>(size) + 1, 0);
  std::copy(packet.begin(), packet.end(), report.begin() + 1);
  device_->Write(report);
}

}  // namespace ostrella
