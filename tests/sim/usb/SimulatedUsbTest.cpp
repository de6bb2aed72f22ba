// Simulated probes behind the fake hidapi and libusb, reached through the backends that the
// process has installed, as the HID and bulk transports reach a probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/HidBackend.h"
#include "core/Probes/DapAccess/Interfaces/UsbBackend.h"
#include "tests/sim/usb/SimulatedUsb.h"

namespace ostrella::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// DAP_Info: the serial number (id 0x03) and the packet size (id 0xFF).
constexpr uint8_t kInfo = 0x00;
constexpr uint8_t kSerial = 0x03;
constexpr uint8_t kPacketSize = 0xFF;

std::string InfoText(const Bytes& reply) {
  if (reply.size() < 2 || reply[1] == 0 || reply.size() < 2u + reply[1]) return {};
  return std::string(reply.begin() + 2, reply.begin() + 2 + reply[1] - 1);  // without its NUL
}

TEST(SimulatedUsbTest, BothFlavoursAnswerDapInfoThroughTheInstalledBackends) {
  SimulatedUsb usb;
  SimulatedProbe& hid_probe = usb.AddHidProbe(Preset::Stm32F103Rc);
  SimulatedProbe& bulk_probe = usb.AddBulkProbe(Preset::Stm32H743);
  ASSERT_EQ(&HidBackend::Current(), &usb.Hid());
  ASSERT_EQ(&UsbBackend::Current(), &usb.Usb());

  // HID: listed by hid_enumerate, opened by its path; a report goes out behind its report ID
  // and a whole input report comes back.
  const std::vector<HidDeviceInfo> listed = HidBackend::Current().Enumerate();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_NE(listed[0].product_string.find("CMSIS-DAP"), std::string::npos);
  std::string error;
  const auto hid = HidBackend::Current().OpenPath(listed[0].path, error);
  ASSERT_NE(hid, nullptr) << error;
  Bytes report(65, 0);
  report[1] = kInfo;
  report[2] = kSerial;
  EXPECT_EQ(hid->Write(report), 65);
  Bytes input(64, 0xEE);
  ASSERT_EQ(hid->ReadTimeout(input, 1000), 64);
  EXPECT_EQ(input[0], kInfo);
  EXPECT_EQ(InfoText(input), "OSTSIM0001");
  EXPECT_NE(input.back(), 0) << "the report is filled from the firmware's buffer";

  // Bulk: listed with its descriptors, opened, its CMSIS-DAP interface claimed; packets move
  // with their exact lengths.
  const auto devices = UsbBackend::Current().ListDevices();
  ASSERT_EQ(devices.size(), 1u);
  const std::vector<UsbConfigDescriptor> configurations = devices[0]->Configurations();
  ASSERT_EQ(configurations.size(), 1u);
  ASSERT_EQ(configurations[0].interfaces.size(), 1u);
  const UsbInterfaceDescriptor& dap = configurations[0].interfaces[0];
  EXPECT_EQ(dap.interface_class, 0xFF);
  ASSERT_EQ(dap.endpoints.size(), 2u);
  EXPECT_EQ(dap.endpoints[0].address, 0x01);
  EXPECT_EQ(dap.endpoints[1].address, 0x81);
  EXPECT_EQ(dap.endpoints[1].attributes & 0x3, 2) << "bulk";
  EXPECT_EQ(dap.endpoints[1].max_packet_size, 512);
  UsbResult open_error = UsbResult::Success;
  auto handle = devices[0]->Open(open_error);
  ASSERT_NE(handle, nullptr) << UsbResultText(open_error);
  EXPECT_NE(handle->StringDescriptor(dap.string_index).value_or("").find("CMSIS-DAP"),
            std::string::npos);
  ASSERT_EQ(handle->ClaimInterface(dap.number), UsbResult::Success);
  const Bytes command{kInfo, kPacketSize};
  const UsbTransferResult written = handle->BulkWrite(0x01, command, 1000);
  EXPECT_EQ(written.result, UsbResult::Success);
  EXPECT_EQ(written.transferred, 2u);
  Bytes buffer(512, 0xEE);
  const UsbTransferResult read = handle->BulkRead(0x81, buffer, 1000);
  ASSERT_EQ(read.result, UsbResult::Success);
  ASSERT_EQ(read.transferred, 4u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), (Bytes{kInfo, 0x02, 0x00, 0x02}));
  EXPECT_EQ(handle->ReleaseInterface(dap.number), UsbResult::Success);

  EXPECT_EQ(hid_probe.Counters().packets_read, 1u);
  EXPECT_EQ(bulk_probe.Counters().packets_read, 1u);
  EXPECT_EQ(usb.HidDevice(hid_probe).opens, 1);
  EXPECT_EQ(usb.UsbDevice(bulk_probe).claims, 1);
}

TEST(SimulatedUsbTest, TheSystemBackendsComeBackAndProbesAreNumberedInOrder) {
  {
    SimulatedUsb usb;
    usb.AddBulkProbe(Preset::Stm32F103Rc);
    usb.AddHidProbe(Preset::Stm32L471);
    usb.AddBulkProbe(Preset::Stm32L471);
    const auto devices = UsbBackend::Current().ListDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->Info().path, "1-1");
    EXPECT_EQ(devices[1]->Info().path, "1-2");
    const auto listed = HidBackend::Current().Enumerate();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, "/dev/hidraw0");
  }
  EXPECT_EQ(&HidBackend::Current(), &HidBackend::System());
  EXPECT_EQ(&UsbBackend::Current(), &UsbBackend::System());
}

}  // namespace
}  // namespace ostrella::sim
