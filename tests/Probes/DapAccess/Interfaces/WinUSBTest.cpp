/*
 * Exercises the WinUSB transport against a fake USB backend that the fixture installs for each
 * test, with the fixture's ScriptedEndpoint answering the transfers of probes built on it. The
 * tests cover the static interface check and its log, device ids, listing of connected devices,
 * and the open, write, read and close cycle with its failures. Most tests list a device, open it,
 * then arm faults on its FakeUsbDevice record, whose counters (opens, open_handles, claimed,
 * writes, clear_halts) show what the transport did. Durations are compared exactly against a
 * Stopwatch, such as one second for the drain on each Open.
 */
#include "core/Probes/DapAccess/Interfaces/WinUSB.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/DeviceError.h"
#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"
#include "tests/Probes/DapAccess/Interfaces/TransportTestSupport.h"
#include "tests/common/CapturingConsole.h"
#include "tests/sim/usb/FakeUsbBackend.h"

namespace ostrella {
namespace {

using sim::CmsisDapV2Device;
using sim::FakeUsbDevice;
using test::CatchAs;
using test::Entries;
using test::ScriptedEndpoint;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Serves both as the backend path and as the device id that appears in error messages such as
// "未找到探针 1-2".
constexpr const char* kPath = "1-2";

// An interface that passes IsCmsisDapInterface: class 0xFF, a name containing "CMSIS-DAP",
// subclass left at its default, and a bulk OUT endpoint (0x01) followed by a bulk IN endpoint
// (0x81), both 64 bytes. Each case of the interface test changes one field of this.
UsbInterfaceDescriptor ValidDapInterface() {
  UsbInterfaceDescriptor iface;
  iface.interface_class = 0xFF;
  iface.interface_string = "CMSIS-DAP v2 Interface";
  iface.endpoints = {{0x01, 0x02, 64}, {0x81, 0x02, 64}};
  return iface;
}

// A HID keyboard: no vendor-specific interface.
FakeUsbDevice Keyboard(const std::string& path) {
  // The listing test expects this device to be skipped without ever being opened, since its one
  // interface is class 0x03 with a single interrupt IN endpoint.
  FakeUsbDevice device;
  device.info = {path, 0x046D, 0xC31C, 0x00};
  UsbInterfaceDescriptor hid;
  hid.interface_class = 0x03;
  hid.endpoints = {{0x81, 0x03, 8}};
  device.configurations.push_back({1, 0xA0, 50, 0, {hid}});
  return device;
}

// Turns the wrapped cause into "TypeName: Message" so cases can compare causes as plain strings;
// "(none)" covers both a missing cause and one that is not an Exception.
std::string InnerMessage(const Exception& error) {
  if (!error.Inner()) return "(none)";
  try {
    std::rethrow_exception(error.Inner());
  } catch (const Exception& inner) {
    return inner.TypeName() + ": " + inner.Message();
  } catch (...) {
    return "(none)";
  }
}

// backend_ is declared before installed_, so the backend exists when the scope guard installs it
// and is destroyed only after the guard has removed it again.
class WinUSBTest : public ::testing::Test {
 protected:
  // max_packet_size sets the endpoints' packet size; with_swo adds a third endpoint, which Open
  // then logs as the SWO endpoint.
  FakeUsbDevice& AddProbe(uint16_t max_packet_size = 64, bool with_swo = false) {
    return backend_.AddDevice(
        CmsisDapV2Device(kPath, 0x0D28, 0x0204, probe_, max_packet_size, with_swo));
  }

  // Expects exactly one listed interface; with none it throws rather than dereferencing an empty
  // list, and with several the expectation fails but the first is returned.
  std::unique_ptr<WinUSB> OnlyProbe() {
    auto interfaces = WinUSB::GetAllConnectedWinUSBInterfaces();
    EXPECT_EQ(interfaces.size(), 1u);
    if (interfaces.empty()) throw InvalidOperationError("no probe listed");
    return std::move(interfaces.front());
  }

  std::unique_ptr<WinUSB> OpenProbe(uint16_t max_packet_size = 64) {
    AddProbe(max_packet_size);
    auto probe = OnlyProbe();
    probe->Open();
    return probe;
  }

  // Every device built by AddProbe shares probe_, so tests queue replies or turn on echo through
  // it after the device exists.
  sim::FakeUsbBackend backend_;
  ScopedUsbBackend installed_{backend_};
  std::shared_ptr<ScriptedEndpoint> probe_ = std::make_shared<ScriptedEndpoint>();
};

// The checks run in a fixed order (name, class, subclass, endpoint count, then each endpoint), so
// each case's last log line names the first check it fails.
TEST_F(WinUSBTest, TheInterfaceTestChecksNameClassSubclassAndEndpointsInOrder) {
  struct Case {
    const char* what;
    std::function<void(UsbInterfaceDescriptor&)> change;
    bool passes;
    const char* last_line;
  };
  // "no string" and "empty string" log the same '' because a missing name is reported as empty;
  // "lower case" fails, so the name match is case-sensitive. The endpoint count may be 2 or 3, the
  // third being a bulk IN.
  const Case cases[] = {
      {"valid", [](auto&) {}, true, "    CMSIS-DAP接口验证通过!"},
      {"valid with SWO",
       [](auto& i) {
         i.endpoints.push_back({0x82, 0x02, 64});
       },
       true, "    CMSIS-DAP接口验证通过!"},
      {"no string", [](auto& i) { i.interface_string.reset(); }, false, "接口名称检查失败: ''"},
      {"empty string", [](auto& i) { i.interface_string = ""; }, false, "接口名称检查失败: ''"},
      {"lower case", [](auto& i) { i.interface_string = "cmsis-dap v2"; }, false,
       "接口名称检查失败: 'cmsis-dap v2'"},
      {"class", [](auto& i) { i.interface_class = 0x03; }, false,
       "接口类别检查失败: 0x03 (期望: 0xFF)"},
      {"subclass", [](auto& i) { i.interface_subclass = 0x01; }, false,
       "接口子类别检查失败: 0x01 (期望: 0x00)"},
      {"four endpoints",
       [](auto& i) {
         i.endpoints.push_back({0x82, 0x02, 64});
         i.endpoints.push_back({0x83, 0x02, 64});
       },
       false, "端点数量检查失败: 4 (期望: 2或3)"},
      {"one endpoint", [](auto& i) { i.endpoints.pop_back(); }, false,
       "端点数量检查失败: 1 (期望: 2或3)"},
      {"endpoint 0 is IN", [](auto& i) { i.endpoints[0].address = 0x82; }, false,
       "端点0检查失败: 期望bulk out"},
      {"interrupt IN", [](auto& i) { i.endpoints[1].attributes = 0x03; }, false,
       "端点1检查失败: 期望bulk in"},
      {"SWO endpoint is OUT",
       [](auto& i) {
         i.endpoints.push_back({0x02, 0x02, 64});
       },
       false, "端点2检查失败: 期望bulk in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture per case, so entries.back() is the last line of this case only.
    ScopedLogCapture capture(LogLevel::Debug);
    UsbInterfaceDescriptor iface = ValidDapInterface();
    c.change(iface);
    EXPECT_EQ(WinUSB::IsCmsisDapInterface(iface), c.passes);
    const auto entries = Entries(capture.Console());
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back(), std::string("DEBUG [WinUSB.Static] ") + c.last_line);
  }

  // Endpoint addresses are logged in decimal: 0x01 as 1 and 0x81 as 129.
  ScopedLogCapture capture(LogLevel::Debug);
  EXPECT_TRUE(WinUSB::IsCmsisDapInterface(ValidDapInterface()));
  EXPECT_THAT(Entries(capture.Console()),
              ElementsAre("DEBUG [WinUSB.Static] ep id = 1", "DEBUG [WinUSB.Static] ep id = 129",
                          "DEBUG [WinUSB.Static]     CMSIS-DAP接口验证通过!"));
  // Endpoint index 2 on an interface with only two endpoints gives false instead of reading past
  // the list.
  EXPECT_FALSE(WinUSB::CheckEndpoint(ValidDapInterface(), 2, 0x80, 2));
}

TEST_F(WinUSBTest, ADeviceWithoutAPathIsNamedByItsIdsWithTwoZeroBytes) {
  // Four upper-case hex digits each for VID and PID and two for each trailing byte, joined by
  // underscores: 0xC251, 0xF00A, 0x1B, 0x02 gives "C251_F00A_1B_02".
  EXPECT_EQ(WinUSB::GenerateDeviceUniqueId(0x0D28, 0x0204, 0, 0), "0D28_0204_00_00");
  EXPECT_EQ(WinUSB::GenerateDeviceUniqueId(0xC251, 0xF00A, 0x1B, 0x02), "C251_F00A_1B_02");

  // An empty path falls back to the generated id; any other path is the id as it stands.
  const WinUSB pathless(UsbDeviceInfo{"", 0x0D28, 0x0204, 0});
  EXPECT_EQ(pathless.DeviceId(), "0D28_0204_00_00");
  const WinUSB placed(UsbDeviceInfo{"3-1.4", 0x0D28, 0x0204, 0});
  EXPECT_EQ(placed.DeviceId(), "3-1.4");
  EXPECT_TRUE(placed.IsBulk());
  EXPECT_EQ(placed.Vid(), 0x0D28);
  EXPECT_EQ(placed.Pid(), 0x0204);
  EXPECT_EQ(placed.VendorName(), "0x0D28");
  EXPECT_EQ(placed.ProductName(), "0x0204");
  // Before any Open the transport reports one packet of 64 bytes.
  EXPECT_EQ(placed.PacketSize(), 64);
  EXPECT_EQ(placed.PacketCount(), 1);
}

// The listing logs the device, its configuration dump and the interface check; opens 1 with
// open_handles 0 shows the handle was closed after describing.
TEST_F(WinUSBTest, ListingLogsEachProbeAndItsInterfaceTest) {
  AddProbe();
  ScopedLogCapture capture(LogLevel::Debug);

  const auto entries = WinUSB::GetAllConnectedInterfaces();

  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, kPath);
  EXPECT_THAT(
      Entries(capture.Console()),
      ElementsAre("DEBUG [WinUSB.Static] 找到 1 个USB设备", "DEBUG [WinUSB.Static] ",
                  "DEBUG [WinUSB.Static] 设备路径: 1-2", "DEBUG [WinUSB.Static] VID: 0x0D28",
                  "DEBUG [WinUSB.Static] PID: 0x0204", "DEBUG [WinUSB.Static] 设备类型: libusb",
                  "DEBUG [WinUSB.Static] === 获取和接口信息 ===", "DEBUG [WinUSB.Static] 配置: ",
                  "DEBUG [WinUSB.Static] bConfigurationValue=1, bmAttributes=0x80, "
                  "MaxPower=100mA, bNumInterfaces=1; Interface 0: bInterfaceClass=0xFF, "
                  "bInterfaceSubClass=0x00, bInterfaceProtocol=0x00, Endpoints=[0x01 bulk 64, "
                  "0x81 bulk 64]",
                  "DEBUG [WinUSB.Static] ep id = 1", "DEBUG [WinUSB.Static] ep id = 129",
                  "DEBUG [WinUSB.Static]     CMSIS-DAP接口验证通过!",
                  "DEBUG [WinUSB.Static]   *** 这是CMSIS-DAP接口 ***",
                  "DEBUG [WinUSB.Static] usb class = 0xEF", "DEBUG [WinUSB.Static] ---"));
  // The device was opened only to be described.
  EXPECT_EQ(backend_.Device(kPath).opens, 1);
  EXPECT_EQ(backend_.Device(kPath).open_handles, 0);
}

// Four devices: a keyboard that is skipped, one whose open is refused, one whose descriptors
// cannot be read, and one with two passing interfaces. The failures are logged and listing carries
// on, giving one entry per passing interface.
TEST_F(WinUSBTest, ListingSurvivesDevicesThatFailAndListsEveryPassingInterface) {
  backend_.AddDevice(Keyboard("1-1"));
  FakeUsbDevice& locked = backend_.AddDevice(CmsisDapV2Device("1-3", 0x0D28, 0x0204, nullptr));
  locked.open_error = UsbResult::Access;
  backend_.AddDevice(CmsisDapV2Device("1-4", 0x0D28, 0x0204, nullptr)).descriptors_fail = true;
  // Two interfaces that pass the test: the device is listed twice.
  FakeUsbDevice twin = CmsisDapV2Device("1-5", 0xC251, 0xF00A, nullptr);
  // The copied interface gets number 1 and its own endpoint pair (0x02 and 0x82) so it also passes
  // the check.
  UsbInterfaceDescriptor second = twin.configurations[0].interfaces[0];
  second.number = 1;
  second.endpoints = {{0x02, 0x02, 64}, {0x82, 0x02, 64}};
  twin.configurations[0].interfaces.push_back(second);
  backend_.AddDevice(std::move(twin));
  ScopedLogCapture capture(LogLevel::Debug);

  const auto interfaces = WinUSB::GetAllConnectedWinUSBInterfaces();

  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[0]->DeviceId(), "1-5");
  EXPECT_EQ(interfaces[1]->DeviceId(), "1-5");
  const auto entries = Entries(capture.Console());
  EXPECT_THAT(entries, Contains("DEBUG [WinUSB.Static] 找到 4 个USB设备"));
  EXPECT_THAT(entries, Contains("WARN  [WinUSB.Static] 无法获取设备详细信息"));
  EXPECT_THAT(entries, Contains("ERROR [WinUSB.Static] 访问设备时出错: Input/Output Error "
                                "(LIBUSB_ERROR_IO) | Exception: IOException: Input/Output Error "
                                "(LIBUSB_ERROR_IO)"));
  // Devices without a vendor-specific interface are neither described nor opened.
  EXPECT_THAT(entries, Not(Contains(HasSubstr("1-1"))));
  EXPECT_EQ(backend_.Device("1-1").opens, 0);
  // Whatever happened to it, every device ends with no open handle.
  for (const char* path : {"1-1", "1-3", "1-4", "1-5"}) {
    EXPECT_EQ(backend_.Device(path).open_handles, 0) << path;
  }
}

// A failed enumeration yields an empty list and exactly one ERROR line.
TEST_F(WinUSBTest, AFailedListingIsLoggedAndGivesNothing) {
  AddProbe();
  backend_.list_error = UsbResult::NoMemory;
  ScopedLogCapture capture(LogLevel::Debug);

  EXPECT_TRUE(WinUSB::GetAllConnectedWinUSBInterfaces().empty());
  EXPECT_THAT(Entries(capture.Console()),
              ElementsAre(HasSubstr("ERROR [WinUSB.Static] 枚举USB设备时发生错误: Insufficient "
                                    "memory (LIBUSB_ERROR_NO_MEM)")));
}

// With 512-byte endpoints and SWO: Open claims interface 0 and drains with a single 512-byte read
// on 0x81 with a 1000 ms timeout. Nothing is queued, so that read times out and Open takes exactly
// one second.
TEST_F(WinUSBTest, OpenClaimsTheInterfaceLogsTheEndpointsAndDrainsForOneSecond) {
  FakeUsbDevice& device = AddProbe(512, true);
  // The transport takes its own logger when it is made: capture from before.
  ScopedLogCapture capture(LogLevel::Debug);
  auto probe = OnlyProbe();

  const Stopwatch elapsed;
  probe->Open();

  EXPECT_EQ(elapsed.Elapsed(), std::chrono::milliseconds(1000));
  EXPECT_EQ(device.claimed, std::set<uint8_t>{0});
  ASSERT_EQ(device.reads.size(), 1u);
  EXPECT_EQ(device.reads[0].endpoint, 0x81);
  EXPECT_EQ(device.reads[0].buffer_size, 512u);
  EXPECT_EQ(device.reads[0].timeout_ms, 1000u);
  const auto entries = Entries(capture.Console());
  for (const char* expected : {
           "DEBUG [WinUSB] ep out info 512",
           "INFO  [WinUSB] OUT端点打开成功: 512",
           "DEBUG [WinUSB] OUT端点详细信息: MaxPacketSize=512, EndpointID=01, Attributes=02",
           "DEBUG [WinUSB.Static] IN端点打开成功: 512",
           "DEBUG [WinUSB] IN端点详细信息: MaxPacketSize=512, EndpointID=81, Attributes=02",
           "DEBUG [WinUSB.Static] SWO端点打开成功: 512",
       }) {
    EXPECT_THAT(entries, Contains(expected));
  }
}

// The stale reply queued before Open is taken by the drain read, which returns at once (0 ms).
// With echo on, the next read returns the packet just written, not the stale one.
TEST_F(WinUSBTest, TheDrainOnOpenDiscardsAStaleResponse) {
  AddProbe();
  auto probe = OnlyProbe();
  probe_->replies.push_back({0x00, 0xEE});

  const Stopwatch elapsed;
  probe->Open();
  EXPECT_EQ(elapsed.Elapsed(), std::chrono::milliseconds(0));

  probe_->echo = true;
  probe->Write({0x00, 0x01});
  EXPECT_EQ(probe->Read(), (std::vector<uint8_t>{0x00, 0x01}));
}

// Each case builds its own backend and device so a broken device cannot leak into the next case,
// and makes the WinUSB straight from device.info without listing. After every failure no handle or
// claim is left, reads give nothing and Close is refused as already closed.
TEST_F(WinUSBTest, AFailedOpenSaysWhyReleasesEverythingAndStaysClosed) {
  struct Case {
    const char* what;
    std::function<void(sim::FakeUsbBackend&, FakeUsbDevice&)> break_it;
    const char* message;
    const char* cause;
  };
  const Case cases[] = {
      {"gone", [](auto& backend, auto&) { backend.Unplug(kPath); }, "未找到探针 1-2", "(none)"},
      {"no access", [](auto&, auto& d) { d.open_error = UsbResult::Access; }, "无法打开探针 1-2",
       "IOException: Access denied (insufficient permissions) (LIBUSB_ERROR_ACCESS)"},
      {"no driver", [](auto&, auto& d) { d.open_error = UsbResult::NotSupported; },
       "设备 1-2 不是WinUSB设备", "(none)"},
      {"no interface", [](auto&, auto& d) { d.strings[4] = "Vendor Interface"; },
       "探针 1-2 没有CMSIS-DAP v2接口", "(none)"},
      {"busy", [](auto&, auto& d) { d.claim_error = UsbResult::Busy; },
       "无法打开OUT端点: Resource busy (LIBUSB_ERROR_BUSY)",
       "IOException: Resource busy (LIBUSB_ERROR_BUSY)"},
      {"unreadable", [](auto&, auto& d) { d.descriptors_fail = true; }, "打开探针 1-2 时发生错误",
       "IOException: Input/Output Error (LIBUSB_ERROR_IO)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::FakeUsbBackend backend;
    ScopedUsbBackend installed(backend);
    FakeUsbDevice& device = backend.AddDevice(CmsisDapV2Device(kPath, 0x0D28, 0x0204, probe_));
    WinUSB probe(device.info);
    c.break_it(backend, device);

    // The wrapped cause differs by case: only refused access, a busy claim and unreadable
    // descriptors carry an IOException.
    const auto error = CatchAs<DeviceError>([&] { probe.Open(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message(), c.message);
    EXPECT_EQ(InnerMessage(*error), c.cause);
    EXPECT_EQ(device.open_handles, 0);
    EXPECT_TRUE(device.claimed.empty());
    EXPECT_EQ(device.closed_with_claims, 0);
    // Still closed: reads give nothing and Close is refused.
    EXPECT_TRUE(probe.Read().empty());
    const auto close = CatchAs<InvalidOperationError>([&] { probe.Close(); });
    ASSERT_TRUE(close);
    EXPECT_EQ(close->Message(), "设备已经关闭");
  }
}

// A write before Open throws InvalidOperationError, reported as "InvalidOperationException"; a
// read returns empty without issuing a transfer, and a second Open or Close is refused.
TEST_F(WinUSBTest, OpenAndCloseAreRefusedInTheWrongStateAndWritingNeedsAnOpenProbe) {
  AddProbe();
  auto probe = OnlyProbe();

  const auto unopened_write = CatchAs<InvalidOperationError>([&] { probe->Write({0x00}); });
  ASSERT_TRUE(unopened_write);
  EXPECT_EQ(unopened_write->Message(), "设备已关闭");
  EXPECT_EQ(unopened_write->TypeName(), "InvalidOperationException");
  EXPECT_TRUE(probe->Read().empty());
  EXPECT_TRUE(backend_.Device(kPath).reads.empty());

  probe->Open();
  const auto reopen = CatchAs<InvalidOperationError>([&] { probe->Open(); });
  ASSERT_TRUE(reopen);
  EXPECT_EQ(reopen->Message(), "设备已经打开");

  probe->Close();
  const auto reclose = CatchAs<InvalidOperationError>([&] { probe->Close(); });
  ASSERT_TRUE(reclose);
  EXPECT_EQ(reclose->Message(), "设备已经关闭");
}

// Only Pipe, Io and Access are reported as the Win32Error text and retried: one clear_halt and a
// second write. Timeout, NoDevice, Overflow and NotSupported fail on the first write with their
// own text.
TEST_F(WinUSBTest, WriteFailuresCarryTheKindAndOnlyAnOperatingSystemErrorIsRetried) {
  const std::string win32 = "Windows系统错误 - 可能需要管理员权限或设备驱动程序问题 (Win32Error)";
  struct Case {
    UsbResult result;
    std::string text;
    bool retried;
  };
  const Case cases[] = {
      {UsbResult::Timeout, "未知错误: IoTimedOut (IoTimedOut)", false},
      {UsbResult::NoDevice, "USB设备未找到 (DeviceNotFound)", false},
      {UsbResult::Overflow, "USB缓冲区溢出 (Overflow)", false},
      {UsbResult::NotSupported, "USB操作不支持 (NotSupported)", false},
      {UsbResult::Pipe, win32, true},
      {UsbResult::Io, win32, true},
      {UsbResult::Access, win32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(UsbResultText(c.result));
    sim::FakeUsbBackend backend;
    ScopedUsbBackend installed(backend);
    FakeUsbDevice& device = backend.AddDevice(CmsisDapV2Device(kPath, 0x0D28, 0x0204, probe_));
    WinUSB probe(device.info);
    probe.Open();
    // Two faults, so the retry fails as well and the error still comes out.
    device.write_faults = {{c.result, 0}, {c.result, 0}};

    const auto error = CatchAs<DeviceError>([&] { probe.Write({0x00, 0x01, 0x02}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message(), "向探针 1-2 写入数据时发生错误");
    EXPECT_EQ(InnerMessage(*error), "DeviceError: 探针 1-2 USB写入失败: " + c.text);
    EXPECT_EQ(device.clear_halts, c.retried ? 1 : 0);
    EXPECT_EQ(device.writes.size(), c.retried ? 2u : 1u);
  }
}

// A timed-out write takes the full 5000 ms write timeout, and FullExceptionText joins the outer
// error and its cause with " ---> ".
TEST_F(WinUSBTest, AWriteTimeOutTakesFiveSecondsAndReadsAsOneChainOfErrors) {
  FakeUsbDevice& device = AddProbe();
  auto probe = OnlyProbe();
  probe->Open();
  device.write_faults = {{UsbResult::Timeout, 0}};

  const Stopwatch elapsed;
  const auto error = CatchAs<DeviceError>([&] { probe->Write({0x00}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(elapsed.Elapsed(), std::chrono::milliseconds(5000));
  EXPECT_EQ(FullExceptionText(*error),
            "DeviceError: 向探针 1-2 写入数据时发生错误 ---> DeviceError: 探针 1-2 USB写入失败: "
            "未知错误: IoTimedOut (IoTimedOut)");
}

// One Io fault: the first write fails, the pipe is cleared, and the retry delivers all 3 bytes.
// The endpoint records the packet once, as the failed attempt never reached it. The log is cleared
// after Open so only the write's lines remain.
TEST_F(WinUSBTest, AnOperatingSystemErrorIsRetriedOnceAfterResettingThePipe) {
  FakeUsbDevice& device = AddProbe();
  ScopedLogCapture capture(LogLevel::Debug);
  auto probe = OnlyProbe();
  probe->Open();
  device.write_faults = {{UsbResult::Io, 0}};
  // Drops Open's lines so the expected list starts at the write.
  capture.Console().Clear();

  probe->Write({0x00, 0x01, 0x02});

  EXPECT_EQ(probe_->written, (std::vector<std::vector<uint8_t>>{{0x00, 0x01, 0x02}}));
  EXPECT_THAT(
      Entries(capture.Console()),
      ElementsAre("DEBUG [WinUSB] 开始写入数据", "DEBUG [WinUSB.Static] 准备写入 3 字节到OUT端点",
                  "DEBUG [WinUSB.Static] 检测到Win32Error，尝试修复措施...",
                  "DEBUG [WinUSB.Static] 尝试重新打开OUT端点...",
                  "DEBUG [WinUSB.Static] 重新打开后写入结果: Success, bytesWritten = 3",
                  "DEBUG [WinUSB.Static] USB写入成功: 3 字节"));
}

// When clearing the halt fails, the write is not retried (one write in all) and the error keeps
// the first attempt's Win32Error text.
TEST_F(WinUSBTest, WhenThePipeCannotBeResetTheFirstResultStands) {
  FakeUsbDevice& device = AddProbe();
  // The transport takes its loggers when it is made: capture from before.
  ScopedLogCapture capture(LogLevel::Debug);
  auto probe = OnlyProbe();
  probe->Open();
  device.write_faults = {{UsbResult::Io, 0}};
  device.clear_halt_error = UsbResult::Pipe;

  const auto error = CatchAs<DeviceError>([&] { probe->Write({0x00}); });

  ASSERT_TRUE(error);
  EXPECT_THAT(InnerMessage(*error), HasSubstr("(Win32Error)"));
  EXPECT_EQ(device.writes.size(), 1u);
  EXPECT_THAT(Entries(capture.Console()),
              Contains("DEBUG [WinUSB.Static] 重新打开端点失败: Pipe error (LIBUSB_ERROR_PIPE)"));
}

// The fault reports success with 2 of 3 bytes sent, which the transport turns into an
// incomplete-write error naming both counts.
TEST_F(WinUSBTest, AShortWriteIsAnIncompleteWrite) {
  FakeUsbDevice& device = AddProbe();
  auto probe = OnlyProbe();
  probe->Open();
  device.write_faults = {{UsbResult::Success, 2}};

  const auto error = CatchAs<DeviceError>([&] { probe->Write({0x00, 0x01, 0x02}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(InnerMessage(*error),
            "DeviceError: 探针 1-2 写入数据不完整: 期望 3 字节，实际写入 2 字节");
}

// Reads use a 5000 ms timeout and a 512-byte buffer here; a 513-byte reply overflows it and, like
// an Io fault, makes Read return empty rather than throw.
TEST_F(WinUSBTest, ReadsReturnExactlyWhatArrivedAndNothingOnFailure) {
  FakeUsbDevice& device = AddProbe(512);
  auto probe = OnlyProbe();
  probe->Open();

  probe_->replies.push_back({0x00, 0x01, 0x02, 0x03, 0x04});
  EXPECT_EQ(probe->Read(), (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0x04}));

  // The buffer is never smaller than the endpoint's packets, whatever the packet size says.
  probe_->replies.push_back(std::vector<uint8_t>(300, 0x5A));
  EXPECT_EQ(probe->Read(), std::vector<uint8_t>(300, 0x5A));
  EXPECT_EQ(device.reads.back().buffer_size, 512u);
  EXPECT_EQ(device.reads.back().timeout_ms, 5000u);

  // More than the buffer holds overflows: nothing comes back.
  probe_->replies.push_back(std::vector<uint8_t>(513, 0x5A));
  EXPECT_TRUE(probe->Read().empty());

  device.read_faults = {{UsbResult::Io, 0}};
  EXPECT_TRUE(probe->Read().empty());
}

// Close releases the claim once and closes the handle; a second Open claims interface 0 again, and
// each Open drains once, so two opens take 2000 ms.
TEST_F(WinUSBTest, CloseReleasesTheInterfaceAndTheProbeOpensAgain) {
  FakeUsbDevice& device = AddProbe();
  auto probe = OnlyProbe();

  const Stopwatch elapsed;
  probe->Open();
  probe->Close();
  EXPECT_TRUE(device.claimed.empty());
  EXPECT_EQ(device.releases, 1);
  EXPECT_EQ(device.open_handles, 0);
  EXPECT_EQ(device.closed_with_claims, 0);

  probe->Open();
  EXPECT_EQ(device.claimed, std::set<uint8_t>{0});
  // Each open drains once.
  EXPECT_EQ(elapsed.Elapsed(), std::chrono::milliseconds(2000));
}

// A failed release still closes the handle and leaves the transport closed, so a second Close is
// refused.
TEST_F(WinUSBTest, AFailedReleaseIsReportedButTheProbeIsClosedAllTheSame) {
  FakeUsbDevice& device = AddProbe();
  auto probe = OnlyProbe();
  probe->Open();
  device.release_error = UsbResult::Io;

  const auto error = CatchAs<DeviceError>([&] { probe->Close(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(), "关闭探针 1-2 时发生错误");
  EXPECT_EQ(InnerMessage(*error), "IOException: Input/Output Error (LIBUSB_ERROR_IO)");
  EXPECT_EQ(device.open_handles, 0);
  const auto again = CatchAs<InvalidOperationError>([&] { probe->Close(); });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Message(), "设备已经关闭");
}

// Closing after an unplug does not throw; after the device returns, destroying an open transport
// closes it and releases its claim, as open_handles, claimed and closed_with_claims show.
TEST_F(WinUSBTest, AnUnpluggedProbeClosesQuietlyAndAnOpenOneClosesItselfWhenDestroyed) {
  FakeUsbDevice& device = AddProbe();
  auto probe = OnlyProbe();
  probe->Open();
  backend_.Unplug(kPath);
  probe->Close();
  EXPECT_EQ(device.open_handles, 0);

  device.unplugged = false;
  probe->Open();
  probe.reset();
  EXPECT_EQ(device.open_handles, 0);
  EXPECT_TRUE(device.claimed.empty());
  EXPECT_EQ(device.closed_with_claims, 0);
}

}  // namespace
}  // namespace ostrella
