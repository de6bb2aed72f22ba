/*
 * Drives the probe object over a scripted transport and simulated USB and HID backends. The first
 * open queries DAP_Info for packet count, protocol version, firmware version when the protocol
 * version allows it, packet size and capabilities. It validates the answers, sizes the transport
 * and logs one identifying line. Later opens send no DAP_Info and turn SWO off where it is
 * supported. Register accesses stay queued until a command that talks to the probe flushes them,
 * and the clock is kept only when the probe accepts it.
 */
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"

#include <gtest/gtest.h>

#include "core/Probes/DapAccess/Interfaces/HidBackend.h"
#include "core/Probes/DapAccess/Interfaces/UsbBackend.h"
#include "tests/Probes/DapAccess/ProbeFixture.h"
#include "tests/sim/usb/FakeHidBackend.h"
#include "tests/sim/usb/FakeUsbBackend.h"

namespace ostrella {
namespace {

using test::Bytes;
using test::ProbeFixture;
using test::ProbeResponder;
using test::ScriptedDapInterface;
using ID = DAPAccessIntf::ID;

// A DAP_Info request is command byte 0x00 followed by the identifier.
Bytes InfoRequest(ID id) { return {0x00, static_cast<uint8_t>(id)}; }

using DapProbeOpenTest = ProbeFixture;

TEST_F(DapProbeOpenTest, FirstOpenIdentifiesTheProbe) {
  MakeProbe({.bulk = true}, "ABC123");
  // 0xFE and 0xFF are the DAP_Info identifiers for packet count and packet size.
  transport_->SetResponder(
      ProbeResponder::Typical().InfoNumber(0xFE, 4, 1).InfoNumber(0xFF, 512, 2));
  probe_->Open();

  // The firmware version is asked for because the typical responder reports protocol 2.1.0.
  EXPECT_EQ(transport_->Written(),
            (std::vector<Bytes>{InfoRequest(ID::MAX_PACKET_COUNT),
                                InfoRequest(ID::CMSIS_DAP_PROTOCOL_VERSION),
                                InfoRequest(ID::PRODUCT_FW_VERSION),
                                InfoRequest(ID::MAX_PACKET_SIZE), InfoRequest(ID::CAPABILITIES)}));
  EXPECT_TRUE(probe_->IsOpen());
  EXPECT_EQ(transport_->PacketCount(), 4);
  EXPECT_EQ(transport_->PacketSize(), 512);
  EXPECT_EQ(probe_->PacketSize(), 512);
  EXPECT_EQ(probe_->ProtocolVersion(), CMSISDAPVersion::V2_1_0);
  EXPECT_EQ(probe_->FirmwareVersion(), "0254");
  EXPECT_FALSE(probe_->SwoSupported());
  // The v2 in the line comes from the bulk interface; the HID probe below logs v1.
  EXPECT_TRUE(HasLine("CMSIS-DAP v2 probe ABC123: firmware version 0254, protocol version 2.1.0"));
}

TEST_F(DapProbeOpenTest, OpenLineWithoutFirmwareVersion) {
  MakeProbe();
  transport_->SetResponder(ProbeResponder::Typical().InfoText(0x04, "2.0.0"));
  probe_->Open();
  // Protocol 2.0.0 gets no firmware query, so the line omits it; the empty serial leaves nothing
  // between probe and the colon.
  EXPECT_TRUE(HasLine("[DapAccessCmsisDap] CMSIS-DAP v1 probe : protocol version 2.0.0"));
  EXPECT_FALSE(HasLine("firmware version"));
}

struct VersionCase {
  std::string text;
  bool bulk;
  int32_t vid;
  int32_t pid;
  CMSISDAPVersion::Version expected;
  bool reads_firmware;
};

class DapProtocolVersionTest : public ProbeFixture,
                               public ::testing::WithParamInterface<VersionCase> {};

TEST_P(DapProtocolVersionTest, VersionTextsAndTheFirmwareQuery) {
  const VersionCase& c = GetParam();
  MakeProbe({.bulk = c.bulk, .vid = c.vid, .pid = c.pid});
  auto responder = ProbeResponder::Typical();
  if (c.text.empty()) {
    // An empty text is sent as a DAP_Info answer of length zero.
    responder.Info(0x04, {0x00});
  } else {
    responder.InfoText(0x04, c.text);
  }
  transport_->SetResponder(responder);
  probe_->Open();
  EXPECT_EQ(probe_->ProtocolVersion(), c.expected) << c.text;
  const auto& written = transport_->Written();
  const bool asked = std::find(written.begin(), written.end(),
                               InfoRequest(ID::PRODUCT_FW_VERSION)) != written.end();
  EXPECT_EQ(asked, c.reads_firmware) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DapProtocolVersionTest,
    ::testing::Values(VersionCase{"2.1.0", false, 1, 1, {2, 1, 0}, true},
                      VersionCase{"1.10", false, 1, 1, {1, 1, 0}, false},
                      VersionCase{"1.2.1", false, 1, 1, {1, 2, 1}, false},
                      VersionCase{"1.0", false, 1, 1, {1, 0, 0}, false},
                      VersionCase{"3.0.0", false, 1, 1, {1, 0, 0}, false},
                      VersionCase{"3.0.0", true, 1, 1, {2, 0, 0}, false},
                      VersionCase{"0.0", true, 1, 1, {1, 0, 0}, false},
                      VersionCase{"abc", false, 1, 1, {1, 0, 0}, false},
                      VersionCase{"1.3.0", false, 1, 1, {1, 3, 0}, true},
                      VersionCase{"1.30", false, 1, 1, {1, 3, 0}, true},
                      VersionCase{"2.0.0", false, 1, 1, {2, 0, 0}, false},
                      VersionCase{"2.1.0.7", false, 1, 1, {2, 1, 0}, true},
                      VersionCase{"", true, 1, 1, {2, 0, 0}, false},
                      // DAPLink reports its firmware version in place of the protocol's.
                      VersionCase{"0254", false, 0x0D28, 0x0204, {2, 0, 0}, false},
                      VersionCase{"0255", true, 0x0D28, 0x0204, {2, 0, 0}, false},
                      VersionCase{"0254", false, 0x0D28, 0x0205, {1, 0, 0}, false}));

TEST_F(DapProbeOpenTest, ReopenOnlyResetsTheQueue) {
  MakeProbe();
  ProbeResponder responder = ProbeResponder::Typical();
  transport_->SetResponder(responder);
  probe_->Open();
  const size_t first_open = transport_->Written().size();

  // A second open while already open sends nothing and does not open the transport again.
  probe_->Open();
  EXPECT_EQ(transport_->Written().size(), first_open);
  EXPECT_EQ(transport_->OpenCount(), 1);

  probe_->Close();
  EXPECT_FALSE(probe_->IsOpen());
  EXPECT_FALSE(transport_->IsOpen());
  // Reopening after Close opens the transport again but repeats no DAP_Info query; the five
  // requests of the first open are all the responder ever sees.
  probe_->Open();
  EXPECT_TRUE(probe_->IsOpen());
  EXPECT_EQ(transport_->Written().size(), first_open);
  EXPECT_EQ(responder.InfoRequests(), 5);
}

TEST_F(DapProbeOpenTest, ReopenDisablesSwoAndLogsItsFailure) {
  MakeProbe();
  transport_->SetResponder(
      ProbeResponder::Typical().InfoNumber(0xF0, 0x04, 1).InfoNumber(0xFD, 4096, 4));
  probe_->Open();
  EXPECT_TRUE(probe_->SwoSupported());
  probe_->Close();
  transport_->ClearWritten();

  probe_->Open();
  // Reopening turns SWO off: SWO mode 0 first, then SWO transport 0.
  EXPECT_EQ(transport_->Written(), (std::vector<Bytes>{{0x18, 0x00}, {0x17, 0x00}}));

  probe_->Close();
  transport_->QueueReply({0x18, 0x01});
  // A failing SWO mode reply is only logged, and the open still succeeds.
  probe_->Open();
  EXPECT_TRUE(probe_->IsOpen());
  EXPECT_TRUE(HasLine("Exception while disabling SWO: DAP_SWO_MODE failed"));
}

TEST_F(DapProbeOpenTest, SwoWithoutABufferIsNotSupported) {
  MakeProbe();
  transport_->SetResponder(
      ProbeResponder::Typical().InfoNumber(0xF0, 0x04, 1).InfoNumber(0xFD, 0, 4));
  probe_->Open();
  EXPECT_FALSE(probe_->SwoSupported());

  // A buffer size the probe has no information for is no buffer either.
  MakeProbe();
  transport_->SetResponder(ProbeResponder::Typical().InfoNumber(0xF0, 0x04, 1).Info(0xFD, {0x00}));
  probe_->Open();
  EXPECT_TRUE(probe_->IsOpen());
  EXPECT_FALSE(probe_->SwoSupported());
}

TEST_F(DapProbeOpenTest, UnusablePacketSizeOrCountFailsAndClosesTheTransport) {
  const struct {
    uint8_t id;
    Bytes answer;
    std::string text;
  } cases[] = {
      {0xFF,
       {0x01, 0x08},
       "CMSIS-DAP probe reports a packet size of 8 bytes; at least 9 bytes are needed"},
      {0xFF, {0x00}, "invalid DAP_INFO response length for MAX_PACKET_SIZE"},
      {0xFE, {0x00}, "invalid DAP_INFO response length for MAX_PACKET_COUNT"},
      {0xFF,
       {0x04, 0xFF, 0xFF, 0xFF, 0xFF},
       "CMSIS-DAP probe reports a packet size of -1 bytes; at least 9 bytes are needed"},
      {0xFE, {0x01, 0x00}, "CMSIS-DAP probe reports a packet count of 0; at least 1 is needed"},
      // Every packet would allocate a buffer of this size in the transport.
      {0xFF,
       {0x04, 0x00, 0x00, 0x01, 0x00},
       "CMSIS-DAP probe reports a packet size of 65536 bytes; at most 65535 bytes are possible"},
      {0xFF,
       {0x04, 0xFF, 0xFF, 0xFF, 0x7F},
       "CMSIS-DAP probe reports a packet size of 2147483647 bytes; at most 65535 bytes are "
       "possible"},
  };
  // Packet size must lie in 9..65535 and packet count must be at least 1, and an answer of length
  // zero is a length error. Answers are a length byte then the value: 04 00 00 01 00 is 65536 and
  // 04 FF FF FF FF is -1. Each failure closes the transport and leaves the probe closed, so a
  // later register access throws.
  for (const auto& c : cases) {
    MakeProbe();
    transport_->SetResponder(ProbeResponder::Typical().Info(c.id, c.answer));
    try {
      probe_->Open();
      ADD_FAILURE() << c.text;
    } catch (const DAPAccessIntf::DeviceError& e) {
      EXPECT_EQ(e.Message(), c.text);
    }
    EXPECT_FALSE(probe_->IsOpen());
    EXPECT_FALSE(transport_->IsOpen());
    EXPECT_THROW(probe_->WriteDP(0x8, 0), InvalidOperationError);
  }
}

TEST_F(DapProbeOpenTest, LargestSixteenBitPacketSizeIsAccepted) {
  MakeProbe();
  // 0xFFFF is the top of the allowed range, and the transport takes that size unchanged.
  transport_->SetResponder(ProbeResponder::Typical().InfoNumber(0xFF, 0xFFFF, 4));
  probe_->Open();
  EXPECT_EQ(probe_->PacketSize(), 0xFFFF);
  EXPECT_EQ(transport_->PacketSize(), 0xFFFF);
}

TEST_F(DapProbeOpenTest, FirstOpenFailingMidwayIsRetriedLater) {
  MakeProbe();
  // Packet count 1 and version 2.1.0 are answered; 2.1.0 makes the next request the firmware
  // version, which finds no reply.
  transport_->QueueReply({0x00, 0x01, 0x01});
  transport_->QueueReply({0x00, 0x06, '2', '.', '1', '.', '0', 0x00});
  // The third exchange finds the probe gone.
  EXPECT_THROW(probe_->Open(), std::runtime_error);
  EXPECT_FALSE(probe_->IsOpen());
  EXPECT_FALSE(transport_->IsOpen());

  transport_->SetResponder(ProbeResponder::Typical());
  // The retry starts from the first query again; the transport is opened a second time after the
  // single close that followed the failure.
  probe_->Open();
  EXPECT_TRUE(probe_->IsOpen());
  EXPECT_EQ(probe_->FirmwareVersion(), "0254");
  EXPECT_EQ(transport_->OpenCount(), 2);
  EXPECT_EQ(transport_->CloseCount(), 1);
}

TEST_F(DapProbeOpenTest, NoInterface) {
  // A probe without an interface fails on Open with a DeviceError and on Close with ArgumentError.
  DapAccessCmsisDap probe(std::nullopt, nullptr);
  try {
    probe.Open();
    ADD_FAILURE();
  } catch (const DAPAccessIntf::DeviceError& e) {
    EXPECT_EQ(e.Message(), "Unable to open device with no interface");
  }
  EXPECT_THROW(probe.Close(), ArgumentError);
}

TEST_F(DapProbeOpenTest, HardwareResetIsNotProvided) {
  MakeProbe();
  EXPECT_THROW(probe_->Reset(), NotImplementedError);
}

TEST_F(DapProbeOpenTest, RegisterAccessNeedsAnOpenProbe) {
  MakeProbe();
  // Register accesses before the first open and after Close throw before anything is queued or
  // written.
  EXPECT_THROW(probe_->ReadDP(0x0, true), InvalidOperationError);
  EXPECT_THROW(probe_->WriteAP(0xC, 1), InvalidOperationError);
  EXPECT_TRUE(transport_->Written().empty());

  transport_->SetResponder(ProbeResponder::Typical());
  probe_->Open();
  probe_->Close();
  transport_->ClearWritten();
  EXPECT_THROW(probe_->ReadApMultiple(0xC, 4, false), InvalidOperationError);
  EXPECT_TRUE(transport_->Written().empty());
}

using DapProbeConfigurationTest = ProbeFixture;

TEST_F(DapProbeConfigurationTest, IdentityAnswersAreCached) {
  OpenTypical();
  // Only TEST_DOMAIN_TIMER needs a request: the repeat reads the cache, and CAPABILITIES was
  // answered during open, where the typical responder gives 1.
  transport_->QueueReply({0x00, 0x01, 0x13});
  EXPECT_EQ(probe_->IdentityNumber(ID::TEST_DOMAIN_TIMER), 19);
  EXPECT_EQ(probe_->IdentityNumber(ID::TEST_DOMAIN_TIMER), 19);
  EXPECT_EQ(probe_->IdentityNumber(ID::CAPABILITIES), 1);
  EXPECT_EQ(transport_->Written().size(), 1u);

  // An answer with no information is cached as nullopt, which IdentityNumber reads as 0 without
  // asking again. A text answer also gives 0. The three writes are TEST_DOMAIN_TIMER, BOARD_NAME
  // and SER_NUM.
  transport_->QueueReply({0x00, 0x00});
  EXPECT_EQ(probe_->Identify(ID::BOARD_NAME), std::nullopt);
  EXPECT_EQ(probe_->IdentityNumber(ID::BOARD_NAME), 0);
  transport_->QueueReply({0x00, 0x04, 'x', '1', '2', 0x00});
  EXPECT_EQ(probe_->IdentityNumber(ID::SER_NUM), 0);
  EXPECT_EQ(transport_->Written().size(), 3u);
}

TEST_F(DapProbeConfigurationTest, IdentifySendsQueuedTransfersFirst) {
  OpenTypical();
  // WriteDP is only queued; nothing reaches the transport until a command that needs the link
  // flushes it.
  probe_->WriteDP(0x8, 0x000000F0);
  EXPECT_TRUE(transport_->Written().empty());
  transport_->QueueReply({0x06, 0x01, 0x00, 0x01});
  transport_->QueueReply({0x00, 0x04, 'A', 'R', 'M', 0x00});
  EXPECT_EQ(probe_->Identify(ID::VENDOR), "ARM");
  // Flushed as a transfer block: index 0, count 1 as 16 bits, request 0x08, then the word F0 00 00
  // 00; its reply is 06, count 01 00 and ACK OK (0x01).
  EXPECT_EQ(transport_->Written(),
            (std::vector<Bytes>{{0x06, 0x00, 0x01, 0x00, 0x08, 0xF0, 0x00, 0x00, 0x00},
                                InfoRequest(ID::VENDOR)}));
}

TEST_F(DapProbeConfigurationTest, ConnectSendsItsSequence) {
  OpenTypical();
  transport_->SetResponder(ProbeResponder());
  probe_->Connect(1);
  // Connect sends DAP_Connect, then the clock at 1 MHz (40 42 0F 00), the transfer configuration
  // and, for the SWD port, the SWD configuration.
  EXPECT_EQ(transport_->Written(), (std::vector<Bytes>{{0x02, 0x01},
                                                       {0x11, 0x40, 0x42, 0x0F, 0x00},
                                                       {0x04, 0x02, 0x50, 0x00, 0x00, 0x00},
                                                       {0x13, 0x00}}));
  EXPECT_EQ(probe_->GetSwjMode(), 1);

  transport_->ClearWritten();
  // The port the probe reports decides the mode: asking for 0 and getting 2 ends with a JTAG
  // configuration and SWJ mode 2.
  transport_->QueueReply({0x02, 0x02});
  probe_->Connect(0);
  EXPECT_EQ(transport_->Written().back(), (Bytes{0x15, 0x01, 0x04}));
  EXPECT_EQ(probe_->GetSwjMode(), 2);
}

TEST_F(DapProbeConfigurationTest, ClockIsKeptOnlyWhenTheProbeAcceptsIt) {
  OpenTypical();
  transport_->QueueReply({0x11, 0x00});
  probe_->SetClock(4000000);
  EXPECT_EQ(probe_->ClockHz(), 4000000);
  // A rejected clock throws and keeps the previous value.
  transport_->QueueReply({0x11, 0xFF});
  EXPECT_THROW(probe_->SetClock(100000), DAPAccessIntf::DeviceError);
  EXPECT_EQ(probe_->ClockHz(), 4000000);

  transport_->SetResponder(ProbeResponder());
  transport_->ClearWritten();
  probe_->Connect(1);
  // The next Connect sends the kept 4 MHz: 4000000 is 0x003D0900, sent as 00 09 3D 00.
  EXPECT_EQ(transport_->Written()[1], (Bytes{0x11, 0x00, 0x09, 0x3D, 0x00}));
}

TEST_F(DapProbeConfigurationTest, SequencesAndSwdConfigurationFlushFirst) {
  OpenTypical();
  // Queues request 0x05: APnDP set and A[3:2] = 1 for register 0x4.
  probe_->WriteAP(0x4, 0x20000000);
  transport_->QueueReply({0x06, 0x01, 0x00, 0x01});
  transport_->QueueReply({0x12, 0x00});
  probe_->SwjSequence(16, 0xE79E);
  transport_->QueueReply({0x13, 0x00});
  probe_->ConfigureSwd(2, true);
  // The queued write is flushed before the sequence; ConfigureSwd(2, true) encodes as (2 - 1) |
  // 0x04 = 0x05.
  EXPECT_EQ(transport_->Written(),
            (std::vector<Bytes>{{0x06, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x20},
                                {0x12, 16, 0x9E, 0xE7},
                                {0x13, 0x05}}));
}

TEST(DapProbeEnumerationTest, BulkProbesComeFirstAndTheCountsAreWritten) {
  ScopedLogCapture capture;
  sim::FakeHidBackend hid;
  hid.AddDevice(sim::CmsisDapV1Device("/dev/hidraw3", 0xC251, 0xF001, nullptr));
  sim::FakeUsbBackend usb;
  usb.AddDevice(sim::CmsisDapV2Device("1-1", 0x2E8A, 0x000C, nullptr));
  usb.AddDevice(sim::CmsisDapV2Device("1-2", 0x0D28, 0x0204, nullptr));
  ScopedHidBackend hid_installed(hid);
  ScopedUsbBackend usb_installed(usb);

  // Bulk interfaces come first in the order the backend lists them, then HID ones; a single log
  // line gives the count from each backend.
  const auto devices = DapAccessCmsisDap::GetConnectedDevices();
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_TRUE(devices[0]->Interface()->IsBulk());
  EXPECT_EQ(devices[0]->Interface()->Vid(), 0x2E8A);
  EXPECT_EQ(devices[1]->Interface()->Vid(), 0x0D28);
  EXPECT_FALSE(devices[2]->Interface()->IsBulk());
  EXPECT_EQ(devices[2]->Interface()->Vid(), 0xC251);
  const auto lines = capture.Console().Texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "hid 1 usb 2"), 1);
}

TEST(DapProbeEnumerationTest, AProbeThatCannotBeConstructedIsSkipped) {
  ScopedLogCapture capture;
  std::vector<std::unique_ptr<DapInterface>> interfaces;
  interfaces.push_back(std::make_unique<ScriptedDapInterface>(
      ScriptedDapInterface::Options{.vendor_name_fails = true}));
  interfaces.push_back(std::make_unique<ScriptedDapInterface>());
  // The interface whose vendor name lookup fails is dropped and its error logged, and the other
  // one still becomes a probe.
  EXPECT_EQ(DapAccessCmsisDap::DevicesFor(std::move(interfaces)).size(), 1u);
  EXPECT_EQ(capture.Console().Texts(),
            (std::vector<std::string>{"Failed to get unique id:device gone"}));
}

}  // namespace
}  // namespace ostrella
