// DAP_Invalid (0xFF) is how a probe answers, in step, a command it does not implement: the
// command fails, but unlike a reply to another command it leaves the link usable. (DAP_Info,
// which every probe implements, is not among them: its DAP_Invalid answers another command.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/CMSISDAPProtocol.h"
#include "tests/Probes/DapAccess/ProbeFixture.h"

namespace ostrella {
namespace {

using test::Bytes;
using test::ProbeResponder;
using test::ScriptedDapInterface;

constexpr uint8_t kDapInvalid = 0xFF;

TEST(RefusedCommandTest, EachCommandRefusedWithDapInvalidFailsAndTheLinkStaysInStep) {
  const struct {
    std::function<void(CMSISDAPProtocol&)> call;
    std::string text;
  } cases[] = {
      {[](auto& p) { p.Connect(2); }, "expected DAP_CONNECT"},
      {[](auto& p) { p.TransferConfigure(2, 80, 0); }, "expected DAP_TRANSFER_CONFIGURE"},
      {[](auto& p) { p.SetSwjClock(1000000); }, "expected DAP_SWJ_CLOCK"},
      {[](auto& p) { p.SwjSequence(8, 0xFF); }, "expected DAP_SWJ_SEQUENCE"},
      {[](auto& p) { p.SwdConfigure(1, false); }, "expected DAP_SWD_CONFIGURE"},
      {[](auto& p) { p.JtagConfigure(std::nullopt); }, "expected DAP_JTAG_CONFIGURE"},
      {[](auto& p) { p.SwoTransport(0); }, "expected DAP_SWO_TRANSPORT"},
      {[](auto& p) { p.SwoMode(0); }, "expected DAP_SWO_MODE"},
  };
  // As a HID probe hands it back: one byte, then the report's filling.
  ScriptedDapInterface transport({.pad_replies = true});
  transport.Open();
  CMSISDAPProtocol protocol(transport);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    transport.QueueReply({kDapInvalid});
    try {
      c.call(protocol);
      ADD_FAILURE() << "no failure";
    } catch (const DAPAccessIntf::DeviceError& e) {
      EXPECT_EQ(e.Message(), c.text);
      EXPECT_EQ(dynamic_cast<const StrayReply*>(&e), nullptr);
    }
    EXPECT_FALSE(transport.IsOutOfStep());
    transport.QueueReply({0x11, 0x00});
    EXPECT_NO_THROW(protocol.SetSwjClock(4000000)) << "the next command goes through";
  }
}

// A probe that advertises SWO but refuses the SWO commands: every reopen logs the refusal, as
// it always has, and the probe stays usable.
using RefusedSwoTest = test::ProbeFixture;

TEST_F(RefusedSwoTest, EveryReopenLogsTheRefusalAndTheProbeStaysUsable) {
  MakeProbe();
  const ProbeResponder probe =
      ProbeResponder::Typical().InfoNumber(0xF0, 0x04, 1).InfoNumber(0xFD, 4096, 4);
  transport_->SetResponder([probe](const Bytes& request) {
    if (request.at(0) == 0x17 || request.at(0) == 0x18) return Bytes{kDapInvalid};
    return probe(request);
  });
  probe_->Open();
  ASSERT_TRUE(probe_->SwoSupported());
  for (int reopen = 1; reopen <= 3; ++reopen) {
    SCOPED_TRACE(reopen);
    probe_->Close();
    capture_.Console().Clear();
    transport_->ClearWritten();

    probe_->Open();

    EXPECT_TRUE(probe_->IsOpen());
    EXPECT_TRUE(HasLine("Exception while disabling SWO: expected DAP_SWO_MODE"));
    EXPECT_FALSE(transport_->IsOutOfStep());
    probe_->SetClock(1000000);
    EXPECT_EQ(transport_->Written().back(), (Bytes{0x11, 0x40, 0x42, 0x0F, 0x00}));
  }
}

}  // namespace
}  // namespace ostrella
