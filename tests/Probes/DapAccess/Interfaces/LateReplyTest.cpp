#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/HidApiUSB.h"
#include "core/Probes/DapAccess/Interfaces/WinUSB.h"
#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"
#include "tests/Probes/DapAccess/Interfaces/TransportTestSupport.h"
#include "tests/common/CapturingConsole.h"
#include "tests/sim/SimulatedProbe.h"
#include "tests/sim/usb/SimulatedUsb.h"

namespace ostrella {
namespace {

using namespace std::chrono_literals;
using sim::ProbeFlavour;
using test::CatchAs;

// Two DAP_Info requests whose replies differ: the vendor is a string, the packet size a
// 16-bit number.
const std::vector<uint8_t> kAskVendor{0x00, 0x01};
const std::vector<uint8_t> kAskPacketSize{0x00, 0xFF};

// The one probe of the flavour that the transport's own listing finds, as every operation
// lists it afresh.
std::unique_ptr<DapInterface> Listed(ProbeFlavour flavour) {
  std::vector<std::unique_ptr<DapInterface>> found;
  if (flavour == ProbeFlavour::Hid) {
    for (auto& hid : HidApiUSB::GetAllConnectedInterfaces()) found.push_back(std::move(hid));
  } else {
    for (auto& bulk : WinUSB::GetAllConnectedWinUSBInterfaces()) found.push_back(std::move(bulk));
  }
  if (found.size() != 1) throw InvalidOperationError("expected exactly one probe");
  return std::move(found.front());
}

// A probe that answers a command only after the read waiting for it gave up. The late reply
// must never be taken for the answer to a later command, on the same transport object after a
// close and open, or on the one the next listing makes.
TEST(LateReplyTest, AReplyPastTheTimeOutIsDroppedByTheNextOpenAndNeverAnswersAnother) {
  struct Case {
    ProbeFlavour flavour;
    bool listed_again;
    const char* timeout_text;
    // What an open costs when nothing is owed: the bulk transport always drains.
    std::chrono::milliseconds ordinary_open;
  };
  const Case cases[] = {
      {ProbeFlavour::Hid, false, "HID设备 /dev/hidraw0 在 5000 ms 内没有应答", 0ms},
      {ProbeFlavour::Hid, true, "HID设备 /dev/hidraw0 在 5000 ms 内没有应答", 0ms},
      {ProbeFlavour::Bulk, false, "探针 1-1 在 5000 ms 内没有应答", 1000ms},
      {ProbeFlavour::Bulk, true, "探针 1-1 在 5000 ms 内没有应答", 1000ms},
  };
  const ScopedLogCapture quiet;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.flavour == ProbeFlavour::Hid ? "HID" : "bulk")
                                      << (c.listed_again ? ", listed again" : ", same object"));
    sim::SimulatedUsb usb;
    sim::SimulatedProbe& probe = c.flavour == ProbeFlavour::Hid
                                     ? usb.AddHidProbe(sim::Preset::Stm32F103Rc)
                                     : usb.AddBulkProbe(sim::Preset::Stm32F103Rc);
    std::unique_ptr<DapInterface> link = Listed(c.flavour);
    link->Open();

    probe.HoldNextReply(8s);
    link->Write(kAskVendor);
    const Stopwatch waited;
    const auto timeout = CatchAs<TimeoutError>([&] { link->Read(); });
    ASSERT_TRUE(timeout);
    EXPECT_EQ(timeout->Message(), c.timeout_text);
    EXPECT_EQ(waited.Elapsed(), 5000ms);

    // Out of step: nothing more is sent, and no read takes the late reply for its own.
    const uint64_t sent = probe.Counters().packets_written;
    const std::function<void()> exchanges[] = {[&] { link->Write(kAskPacketSize); },
                                               [&] { link->Read(); }};
    for (const auto& exchange : exchanges) {
      const auto refused = CatchAs<TimeoutError>(exchange);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->Message(), c.timeout_text);
    }
    EXPECT_EQ(probe.Counters().packets_written, sent);
    EXPECT_EQ(probe.PendingReplies(), 1u);

    link->Close();
    if (c.listed_again) link = Listed(c.flavour);
    link->Open();
    EXPECT_EQ(probe.PendingReplies(), 0u) << "the open took the late reply off the link";
    link->Write(kAskPacketSize);
    const std::vector<uint8_t> reply = link->Read();
    ASSERT_GE(reply.size(), 4u);
    const auto size = probe.Config().dap.packet_size;
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 4),
              (std::vector<uint8_t>{0x00, 0x02, static_cast<uint8_t>(size),
                                    static_cast<uint8_t>(size >> 8)}));

    // The debt is paid once: the next open is an ordinary one again.
    link->Close();
    const Stopwatch reopened;
    link->Open();
    EXPECT_EQ(reopened.Elapsed(), c.ordinary_open);
    link->Close();
  }
}

}  // namespace
}  // namespace ostrella
