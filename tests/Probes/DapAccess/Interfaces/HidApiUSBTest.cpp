/*
 * Tests the HID transport HidApiUSB over a fake hidapi backend, which a ScopedHidBackend installs
 * for each test. Devices are added to the backend with scripted behaviour: unopenable, failing
 * info, failing opens, read faults or unplugging. A ScriptedEndpoint behind a CMSIS-DAP v1 device
 * records what the probe received and supplies its replies. The tests check which devices
 * enumeration offers as candidates and that it closes every device it opened, how a packet becomes
 * a report with a zero report ID and zero fill, how a report is cut to the packet size on reading,
 * and what errors and messages open, read and write give before opening, after closing and on
 * failure.
 */
#include "core/Probes/DapAccess/Interfaces/HidApiUSB.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"
#include "tests/Probes/DapAccess/Interfaces/TransportTestSupport.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/VirtualClock.h"
#include "tests/sim/usb/FakeHidBackend.h"

namespace ostrella {
namespace {

using sim::FakeHidDevice;
using sim::LinkResult;
using test::CatchAs;
using test::ScriptedEndpoint;

// Builds a bare listing entry with only identity fields set; it has no endpoint behind it.
FakeHidDevice HidEntry(std::string path, uint16_t vid, uint16_t pid, std::string product,
                       std::string manufacturer = "Fake Probes") {
  FakeHidDevice device;
  device.info = {std::move(path), vid, pid, std::move(manufacturer), std::move(product)};
  return device;
}

// backend_ is declared before installed_, so the fake backend exists before it is installed and
// outlives the installation.
class HidApiUSBTest : public ::testing::Test {
 protected:
  // Enumerates the one probe the test set up.
  std::unique_ptr<HidApiUSB> OnlyProbe() {
    // Goes through the public enumeration, which also opens each candidate to describe it.
    auto interfaces = HidApiUSB::GetAllConnectedInterfaces();
    EXPECT_EQ(interfaces.size(), 1u);
    // Throws instead of calling front() on an empty vector when enumeration finds nothing.
    if (interfaces.empty()) throw InvalidOperationError("no probe listed");
    return std::move(interfaces.front());
  }

  // Every probe added here shares the one ScriptedEndpoint probe_.
  FakeHidDevice& AddProbe(const std::string& path = "/dev/hidraw3") {
    return backend_.AddDevice(sim::CmsisDapV1Device(path, 0xC251, 0xF00A, probe_));
  }

  sim::FakeHidBackend backend_;
  ScopedHidBackend installed_{backend_};
  std::shared_ptr<ScriptedEndpoint> probe_ = std::make_shared<ScriptedEndpoint>();
};

// A device is listed if its product string contains "CMSIS-DAP" (case-sensitive), its VID and PID
// are on the allow list, or its path contains "CMSIS-DAP"; a skip-list match excludes it even
// then.
TEST_F(HidApiUSBTest, ListsCandidatesByProductStringAllowListOrPathAndTheSkipListWins) {
  struct Case {
    const char* path;
    uint16_t vid;
    uint16_t pid;
    const char* product;
    bool listed;
  };
  const Case cases[] = {
      {"/dev/hidraw0", 0x1234, 0x5678, "Probe CMSIS-DAP", true},   // product string
      {"/dev/hidraw1", 0x0D28, 0x0204, "DAPLink", true},           // allow list
      {"/dev/hidraw2", 0x03EB, 0x2175, "", true},                  // allow list, no product
      {"/dev/hidraw3", 0x04B4, 0xF166, "KitProg3", true},          // allow list
      {"/dev/hidraw4", 0x2A86, 0x8011, "WCH-Link", true},          // allow list, last pair
      {"/dev/CMSIS-DAP-5", 0x1234, 0x5679, "Keyboard", true},      // path
      {"/dev/hidraw6", 0x1234, 0x567A, "probe cmsis-dap", false},  // case-sensitive
      {"/dev/hidraw7", 0x1FC9, 0x0090, "LPC CMSIS-DAP", false},    // skip list wins
      {"/dev/CMSIS-DAP-8", 0x1FC9, 0x0143, "MCU-Link CMSIS-DAP", false},
      {"/dev/hidraw9", 0x0D28, 0x0205, "DAPLink", false},        // near miss
      {"/dev/hidraw10", 0x046D, 0xC31C, "USB Keyboard", false},  // not a probe
  };
  // Devices are added in case order, and the expected list keeps that order, so enumeration must
  // keep the backend's order.
  for (const auto& c : cases) backend_.AddDevice(HidEntry(c.path, c.vid, c.pid, c.product));

  std::vector<std::pair<int32_t, int32_t>> listed;
  for (const auto& probe : HidApiUSB::GetAllConnectedInterfaces()) {
    listed.emplace_back(probe->Vid(), probe->Pid());
  }
  std::vector<std::pair<int32_t, int32_t>> expected;
  for (const auto& c : cases) {
    if (c.listed) expected.emplace_back(c.vid, c.pid);
    // Non-candidates are never opened; every device opened to be described is closed again.
    EXPECT_EQ(backend_.Device(c.path).opens, c.listed ? 1 : 0) << c.path;
    EXPECT_EQ(backend_.Device(c.path).open_handles, 0) << c.path;
  }
  EXPECT_EQ(listed, expected);
}

TEST_F(HidApiUSBTest, TakesItsIdentityFromTheOpenedDeviceAndStartsClosedWithDefaults) {
  backend_.AddDevice(HidEntry("/dev/hidraw0", 0x0D28, 0x0204, "DAPLink CMSIS-DAP", "ARM"));
  backend_.AddDevice(HidEntry("/dev/hidraw1", 0xC251, 0x2750, "Probe", ""));

  auto interfaces = HidApiUSB::GetAllConnectedInterfaces();
  ASSERT_EQ(interfaces.size(), 2u);
  const HidApiUSB& first = *interfaces[0];
  EXPECT_FALSE(first.IsBulk());
  EXPECT_EQ(first.Vid(), 0x0D28);
  EXPECT_EQ(first.Pid(), 0x0204);
  EXPECT_EQ(first.VendorName(), "ARM");
  EXPECT_EQ(first.ProductName(), "DAPLink CMSIS-DAP");
  // Without an opened endpoint, the interface starts at 64-byte packets and a packet count of 1.
  EXPECT_EQ(first.PacketSize(), 64);
  EXPECT_EQ(first.PacketCount(), 1);
  // A device that reports no manufacturer string gets an empty vendor name.
  EXPECT_EQ(interfaces[1]->VendorName(), "");
  // The handle used to read the identity is closed again after enumeration.
  EXPECT_EQ(backend_.Device("/dev/hidraw0").open_handles, 0);
}

TEST_F(HidApiUSBTest, SkipsACandidateThatCannotBeOpenedWithAWarningThatNamesIt) {
  ScopedLogCapture capture(LogLevel::Debug);
  FakeHidDevice& locked = backend_.AddDevice(HidEntry("/dev/hidraw0", 0x0D28, 0x0204, "DAPLink"));
  // An unopenable candidate is skipped with a warning; the unopenable keyboard is no candidate and
  // gets neither.
  locked.unopenable = true;
  backend_.AddDevice(HidEntry("/dev/hidraw1", 0x046D, 0xC31C, "USB Keyboard")).unopenable = true;
  // A failure to read the device's description is reported with the same warning as an open
  // failure.
  backend_.AddDevice(HidEntry("/dev/hidraw2", 0x1234, 0x0001, "Undescribed CMSIS-DAP")).info_fails =
      true;
  AddProbe("/dev/hidraw3");

  auto interfaces = HidApiUSB::GetAllConnectedInterfaces();

  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0]->ProductName(), "Fake CMSIS-DAP");
  const auto lines = capture.Console().Texts();
  // Exactly two warnings, one for each skipped candidate, even at debug level.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN  [HidApiUSB] 跳过无法打开的HID设备 /dev/hidraw0 (VID: 0x0D28, "
                          "PID: 0x0204, \"DAPLink\"): Failed to open a device with path "
                          "'/dev/hidraw0': Permission denied"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("跳过无法打开的HID设备 /dev/hidraw2"), std::string::npos) << lines[1];
  // The keyboard is no candidate: it is neither opened nor mentioned.
  EXPECT_FALSE(capture.Console().Contains("Keyboard"));
}

// An empty backend gives an empty list and no log line.
TEST_F(HidApiUSBTest, NoHidDevicesListNothingAndLogNothing) {
  ScopedLogCapture capture(LogLevel::Debug);
  EXPECT_TRUE(HidApiUSB::GetAllConnectedInterfaces().empty());
  EXPECT_TRUE(capture.Console().Texts().empty());
}

TEST_F(HidApiUSBTest, WritesOneReportIdZeroThenThePacketZeroFilledToPacketSize) {
  FakeHidDevice& device = AddProbe();
  auto probe = OnlyProbe();
  probe->Open();

  // The report starts with report ID 0, then the three packet bytes (0x00, 0x01, 0x02) at offsets
  // 1 to 3, then zero fill: 65 bytes in all.
  probe->Write({0x00, 0x01, 0x02});
  std::vector<uint8_t> expected(65, 0);
  expected[2] = 0x01;
  expected[3] = 0x02;
  ASSERT_EQ(device.writes.size(), 1u);
  EXPECT_EQ(device.writes[0], expected);

  // A packet of exactly PacketSize bytes fills the report with no zero fill.
  const std::vector<uint8_t> full(64, 0xAA);
  probe->Write(full);
  ASSERT_EQ(device.writes.size(), 2u);
  EXPECT_EQ(device.writes[1].size(), 65u);
  EXPECT_EQ(device.writes[1][0], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(device.writes[1].begin() + 1, device.writes[1].end()), full);
  // The probe receives the report without its ID byte.
  EXPECT_EQ(probe_->written.back(), full);

  // The report length follows the packet size: 512 plus the report ID byte.
  probe->SetPacketSize(512);
  probe->Write({0x05});
  EXPECT_EQ(device.writes.back().size(), 513u);
}

TEST_F(HidApiUSBTest, RefusesAnOverLongPacketBeforeSendingAnything) {
  FakeHidDevice& device = AddProbe();
  auto probe = OnlyProbe();
  probe->Open();

  // 65 bytes exceed the 64-byte packet size, so an ArgumentError is raised before any report is
  // written.
  const auto error = CatchAs<ArgumentError>([&] { probe->Write(std::vector<uint8_t>(65, 0x11)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(), "数据包长度 65 字节超过包大小 64 字节");
  EXPECT_TRUE(device.writes.empty());
}

TEST_F(HidApiUSBTest, ReadsOneReportAsHidrawDeliversIt) {
  FakeHidDevice& device = AddProbe();
  auto probe = OnlyProbe();
  probe->Open();

  // The endpoint's 4-byte reply is delivered as a full 64-byte report, zero-filled after those
  // bytes.
  probe_->replies.push_back({0x00, 0x02, 0x40, 0x00});
  const auto reply = probe->Read();
  ASSERT_EQ(reply.size(), 64u);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 4),
            (std::vector<uint8_t>{0x00, 0x02, 0x40, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 4, reply.end()), std::vector<uint8_t>(60, 0));
  // The open looked for stale reports without waiting; the read waits its whole time-out.
  EXPECT_EQ(device.read_timeouts, (std::vector<int>{0, MyDevice::kReadTimeoutMs}));

  // A packet size below the report size takes only that many bytes of the report.
  probe->SetPacketSize(16);
  probe_->replies.push_back(std::vector<uint8_t>(64, 0x77));
  // Only the first 16 bytes of the 64-byte report are returned.
  EXPECT_EQ(probe->Read(), std::vector<uint8_t>(16, 0x77));
}

TEST_F(HidApiUSBTest, AFailedOpenIsAPlainErrorWithTheFullWidthColonAndNoCause) {
  FakeHidDevice& device = AddProbe("/dev/hidraw0");
  auto probe = OnlyProbe();

  // Only the next open fails; the enumeration's open already succeeded.
  device.failing_opens = 1;
  auto error = CatchAs<Exception>([&] { probe->Open(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->TypeName(), "Exception");
  EXPECT_EQ(error->Message(),
            "打开设备失败：Failed to open a device with path '/dev/hidraw0': Permission denied");
  // The backend's error text is folded into the message, and no inner exception is kept.
  EXPECT_EQ(error->Inner(), nullptr);

  // Once the device is unplugged, the same open reports the backend's missing-device text.
  backend_.Unplug("/dev/hidraw0");
  error = CatchAs<Exception>([&] { probe->Open(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(),
            "打开设备失败：Failed to open a device with path '/dev/hidraw0': No such file or "
            "directory");
}

TEST_F(HidApiUSBTest, ReadsAndWritesNothingBeforeTheFirstOpenAndRefuseAfterClose) {
  FakeHidDevice& device = AddProbe();
  auto probe = OnlyProbe();

  // Before the first open, Read returns nothing, while Write and Close do nothing and touch no
  // device.
  EXPECT_TRUE(probe->Read().empty());
  probe->Write({0x00});
  probe->Close();
  EXPECT_TRUE(device.writes.empty());
  EXPECT_TRUE(device.read_timeouts.empty());

  // Open twice: the second open closes and reopens, so one handle stays open.
  const int opened_to_describe = device.opens;
  // The second Open closes the first handle and opens again: two more opens, one handle left.
  probe->Open();
  probe->Open();
  EXPECT_EQ(device.opens, opened_to_describe + 2);
  EXPECT_EQ(device.open_handles, 1);

  probe->Close();
  EXPECT_EQ(device.open_handles, 0);
  // After Close, both Read and Write raise InvalidOperationError with the same message.
  for (const auto& call :
       std::vector<std::function<void()>>{[&] { probe->Read(); }, [&] { probe->Write({0x00}); }}) {
    const auto error = CatchAs<InvalidOperationError>(call);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message(), "设备已关闭");
  }
}

TEST_F(HidApiUSBTest, FailedReportTransfersCarryTheLibrarysErrorText) {
  FakeHidDevice& device = AddProbe();
  auto probe = OnlyProbe();
  probe->Open();

  // One scripted read fault surfaces as a HidError carrying the library's error text.
  device.read_faults = {LinkResult::IoError};
  auto error = CatchAs<HidError>([&] { probe->Read(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(), "Input/output error");
  EXPECT_EQ(error->TypeName(), "HidException");

  // Unplugging the open device makes the next write fail with the missing-device text.
  backend_.Unplug(device.info.path);
  error = CatchAs<HidError>([&] { probe->Write({0x00}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(), "No such device");
}

}  // namespace
}  // namespace ostrella
