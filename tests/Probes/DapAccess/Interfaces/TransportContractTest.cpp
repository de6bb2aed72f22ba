// What both packet transports promise their probe object alike, run over each: a fresh
// transport starts closed with 64-byte packets, an open one exchanges packets, a read without a
// reply fails after five seconds instead of hanging, a closed one refuses to write and opens
// again.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/HidApiUSB.h"
#include "core/Probes/DapAccess/Interfaces/WinUSB.h"
#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"
#include "tests/Probes/DapAccess/Interfaces/TransportTestSupport.h"
#include "tests/sim/usb/FakeHidBackend.h"
#include "tests/sim/usb/FakeUsbBackend.h"

namespace ostrella {
namespace {

using test::CatchAs;
using test::ScriptedEndpoint;

constexpr uint16_t kVid = 0xC251;
constexpr uint16_t kPid = 0xF00A;

// A CMSIS-DAP v1 probe behind hidapi.
class HidTransport {
 public:
  static constexpr const char* kName = "HidApiUSB";
  static constexpr bool kBulk = false;

  explicit HidTransport(std::shared_ptr<ScriptedEndpoint> probe) {
    backend_.AddDevice(sim::CmsisDapV1Device(kPath, kVid, kPid, std::move(probe)));
  }
  std::vector<std::unique_ptr<HidApiUSB>> List() { return HidApiUSB::GetAllConnectedInterfaces(); }
  // The reads that reached the device.
  size_t DeviceReads() { return backend_.Device(kPath).read_timeouts.size(); }
  static std::string NoReplyText() { return "HID设备 /dev/hidraw3 在 5000 ms 内没有应答"; }

 private:
  static constexpr const char* kPath = "/dev/hidraw3";
  sim::FakeHidBackend backend_;
  ScopedHidBackend installed_{backend_};
};

// A CMSIS-DAP v2 probe behind libusb.
class BulkTransport {
 public:
  static constexpr const char* kName = "WinUSB";
  static constexpr bool kBulk = true;

  explicit BulkTransport(std::shared_ptr<ScriptedEndpoint> probe) {
    backend_.AddDevice(sim::CmsisDapV2Device(kPath, kVid, kPid, std::move(probe)));
  }
  std::vector<std::unique_ptr<WinUSB>> List() { return WinUSB::GetAllConnectedWinUSBInterfaces(); }
  // The reads that reached the device; the drain at each open is one.
  size_t DeviceReads() { return backend_.Device(kPath).reads.size(); }
  static std::string NoReplyText() { return "探针 1-2 在 5000 ms 内没有应答"; }

 private:
  static constexpr const char* kPath = "1-2";
  sim::FakeUsbBackend backend_;
  ScopedUsbBackend installed_{backend_};
};

template <class Transport>
class TransportContractTest : public ::testing::Test {
 protected:
  // The one probe the transport's own listing finds.
  std::unique_ptr<DapInterface> OnlyProbe() {
    auto listed = transport_.List();
    EXPECT_EQ(listed.size(), 1u);
    if (listed.empty()) throw InvalidOperationError("no probe listed");
    return std::move(listed.front());
  }

  std::shared_ptr<ScriptedEndpoint> probe_ = std::make_shared<ScriptedEndpoint>();
  Transport transport_{probe_};
};

using Transports = ::testing::Types<HidTransport, BulkTransport>;
struct TransportName {
  template <class Transport>
  static std::string GetName(int) {
    return Transport::kName;
  }
};
TYPED_TEST_SUITE(TransportContractTest, Transports, TransportName);

TYPED_TEST(TransportContractTest, StartsClosedWithTheDevicesIdentityAndDefaultPackets) {
  const auto link = this->OnlyProbe();
  EXPECT_EQ(link->IsBulk(), TypeParam::kBulk);
  EXPECT_EQ(link->Vid(), kVid);
  EXPECT_EQ(link->Pid(), kPid);
  EXPECT_EQ(link->PacketSize(), 64);
  EXPECT_EQ(link->PacketCount(), 1);
  // Closed: a read asks the device nothing and gives nothing.
  EXPECT_TRUE(link->Read().empty());
  EXPECT_EQ(this->transport_.DeviceReads(), 0u);
}

TYPED_TEST(TransportContractTest, AnOpenLinkCarriesAPacketEachWay) {
  const auto link = this->OnlyProbe();
  link->Open();
  this->probe_->echo = true;
  link->Write({0x00, 0x01, 0x02});
  // A HID report carries the packet zero-filled to the packet size; a bulk transfer, as it is.
  const std::vector<uint8_t>& sent = this->probe_->written.back();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 3),
            (std::vector<uint8_t>{0x00, 0x01, 0x02}));
  const std::vector<uint8_t> reply = link->Read();
  ASSERT_GE(reply.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 3),
            (std::vector<uint8_t>{0x00, 0x01, 0x02}));
}

TYPED_TEST(TransportContractTest, AReadWithoutAReplyFailsAfterFiveSecondsInsteadOfHanging) {
  const auto link = this->OnlyProbe();
  link->Open();
  const Stopwatch elapsed;
  const auto error = CatchAs<TimeoutError>([&] { link->Read(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(), TypeParam::NoReplyText());
  EXPECT_EQ(elapsed.Elapsed(), std::chrono::milliseconds(5000));
}

TYPED_TEST(TransportContractTest, AClosedLinkRefusesToWriteAndOpensAgain) {
  const auto link = this->OnlyProbe();
  link->Open();
  link->Close();
  const size_t written = this->probe_->written.size();
  const auto refused = CatchAs<InvalidOperationError>([&] { link->Write({0x00}); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Message(), "设备已关闭");
  EXPECT_EQ(this->probe_->written.size(), written);

  // Closed is not final: the same object opens the same device again.
  link->Open();
  this->probe_->echo = true;
  link->Write({0x00, 0x07});
  const std::vector<uint8_t> reply = link->Read();
  ASSERT_GE(reply.size(), 2u);
  EXPECT_EQ(reply[1], 0x07);
}

}  // namespace
}  // namespace ostrella
