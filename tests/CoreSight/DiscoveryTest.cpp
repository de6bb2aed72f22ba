/*
 * Runs Discovery over fake targets whose access ports each test chooses, then checks which APSELs
 * are listed in dp_->ApAddresses() and which are mapped in dp_->Aps(). The scan probes each
 * APSEL's IDR in turn and stops after three empty numbers in a row or after APSEL 254. Every port
 * that answers is listed, but only memory ports are created and mapped. Per-port failures are
 * logged and skipped, while exceptions from the probe link end Discover with their message
 * unchanged.
 */
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/Discovery.h"
#include "core/CoreSight/MEM_AP.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Probes/DapAccess/Interfaces/DeviceError.h"
#include "core/Probes/DapAccess/Interfaces/LateReply.h"
#include "core/Probes/DapAccess/Interfaces/MyDevice.h"
#include "tests/CoreSight/CoreSightFixture.h"
#include "tests/CoreSight/FakeCortexCore.h"

namespace ostrella {
namespace {

using test::CoreSightFixture;
using test::FakeSwdTarget;
using Apsels = std::vector<uint32_t>;

class DiscoveryTest : public CoreSightFixture {
 protected:
  // Replaces the target's ports, including the AP0 the fake adds by default, with default ports at
  // the given APSELs.
  void Ports(const Apsels& apsels) {
    target_->aps.clear();
    for (uint32_t apsel : apsels) target_->aps[apsel] = FakeSwdTarget::Ap{};
  }

  Apsels Listed() const {
    Apsels apsels;
    for (const auto& address : dp_->ApAddresses()) apsels.push_back(address->NominalAddress());
    return apsels;
  }

  Apsels Mapped() const {
    Apsels apsels;
    for (const auto& entry : dp_->Aps().Entries()) apsels.push_back(entry.first->NominalAddress());
    return apsels;
  }

  // Counts IDR probes, that is, AP reads at offset 0xFC.
  int IdrProbes() const {
    int probes = 0;
    for (const auto& access : target_->Accesses()) {
      probes += access.size() > 3 && access.rfind("R AP", 0) == 0 &&
                access.compare(access.size() - 3, 3, " FC") == 0;
    }
    return probes;
  }
};

TEST_F(DiscoveryTest, ScanStopsAfterThreeEmptyNumbersInARow) {
  struct Case {
    Apsels present;
    Apsels listed;
    int probes;
  };
  // {0,1} probes 0 to 4; {0,3} probes 0 to 6 because the hit at 3 restarts the miss run; {} stops
  // after 0, 1 and 2; {2,5,8} probes 0 to 11.
  const Case cases[] = {
      {{0, 1}, {0, 1}, 5},
      {{0, 3}, {0, 3}, 7},
      {{}, {}, 3},
      {{2, 5, 8}, {2, 5, 8}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.present));
    Ports(c.present);
    Bring();
    Discovery discovery(*dp_);
    discovery.FindAps();
    EXPECT_EQ(IdrProbes(), c.probes);
    discovery.Discover();
    EXPECT_EQ(Listed(), c.listed);
    EXPECT_EQ(Mapped(), c.listed);
  }
}

TEST_F(DiscoveryTest, ScanEndsAtApsel254) {
  target_->aps.clear();
  for (uint32_t apsel = 0; apsel <= 255; ++apsel) {
    FakeSwdTarget::Ap ap;
    ap.idr = 0x04760000;  // JTAG-APs: probed and listed, never created
    ap.mem_ap = false;
    target_->aps[apsel] = ap;
  }
  Bring();
  Discovery(*dp_).Discover();
  // All 256 numbers answer, yet only 0 through 254 are listed, and none is mapped because none is
  // a memory port.
  ASSERT_EQ(dp_->ApAddresses().size(), 255u);
  EXPECT_EQ(dp_->ApAddresses().back()->NominalAddress(), 254u);
  EXPECT_TRUE(dp_->Aps().Empty());
}

TEST_F(DiscoveryTest, NoMemoryAccessPortIsAClearErrorForTheCaller) {
  Ports({});
  Bring();
  Discovery(*dp_).Discover();
  try {
    dp_->Aps().First();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("No memory access port"), std::string::npos);
  }
}

TEST_F(DiscoveryTest, JtagApIsListedButNotMapped) {
  Ports({0, 1});
  target_->aps[0].idr = 0x04760000;
  target_->aps[0].mem_ap = false;
  Bring();
  Discovery(*dp_).Discover();
  EXPECT_EQ(Listed(), (Apsels{0, 1}));
  EXPECT_EQ(Mapped(), (Apsels{1}));
  // The non-memory port at 0 is skipped, so First is APSEL 1, and creating that port logs its CSW.
  EXPECT_EQ(dp_->Aps().First().Address().NominalAddress(), 1u);
  EXPECT_TRUE(HasLine("csw = 0x03000040"));
}

TEST_F(DiscoveryTest, PortThatCannotBeCreatedIsLoggedAndSkipped) {
  Ports({0, 1, 2});
  // This BASE value makes creating AP 1 fail; the error is logged and the ports on either side are
  // still mapped.
  target_->aps[1].base = 0xE00FF001;
  Bring();
  Discovery(*dp_).Discover();
  EXPECT_EQ(Mapped(), (Apsels{0, 2}));
  EXPECT_TRUE(HasLine("Error reading AP#1 IDR: invalid AP BASE value 0xE00FF001"));
}

TEST_F(DiscoveryTest, FailedProbeCountsAsAMiss) {
  Ports({0, 1, 2});
  target_->ack_override = [](const FakeSwdTarget::Access& a) -> std::optional<uint8_t> {
    // A FAULT on APSEL 1's IDR read is logged and counted as a miss; one miss alone does not stop
    // the scan, so 2 is still found.
    if (a.ap && a.read && a.address == 0x010000FC) return 4;
    return std::nullopt;
  };
  Bring();
  Discovery(*dp_).Discover();
  EXPECT_EQ(Listed(), (Apsels{0, 2}));
  EXPECT_TRUE(HasLine("error probe AP=#1"));
}

// A failure of the link to the probe is no empty number and no broken port: the next number
// would fail the same way or read another number's reply. It ends the discovery as it came.
TEST_F(DiscoveryTest, ALinkFailureEndsTheDiscoveryInsteadOfSkippingAPort) {
  struct Case {
    const char* where;
    // Full target addresses as the fake builds them: 0x010000FC is the IDR probe of APSEL 1, and
    // 0x000000F8 is AP 0's BASE read during its creation.
    uint32_t access;  // APSEL << 24 | register
    std::function<void()> fail;
    std::string text;
  };
  const Case cases[] = {
      {"probing APSEL 1", 0x010000FC, [] { throw ReplyTimeoutError("HID设备 /dev/hidraw0", 5000); },
       "HID设备 /dev/hidraw0 在 5000 ms 内没有应答"},
      {"probing APSEL 1", 0x010000FC, [] { throw HidError("No such device"); }, "No such device"},
      {"creating AP 0", 0x000000F8, [] { throw DeviceError("向探针 1-1 写入数据时发生错误"); },
       "向探针 1-1 写入数据时发生错误"},
      {"creating AP 0", 0x000000F8,
       [] { throw DAPAccessIntf::DeviceError("expected DAP_TRANSFER"); }, "expected DAP_TRANSFER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.where << ": " << c.text);
    Ports({0, 2});
    Bring();
    bool failed = false;
    // The hook throws once from inside the fake's transfer, so the exception reaches Discover
    // through the probe layer.
    target_->ack_override = [&](const FakeSwdTarget::Access& a) -> std::optional<uint8_t> {
      if (!failed && a.ap && a.read && a.address == c.access) {
        failed = true;
        c.fail();
      }
      return std::nullopt;
    };
    try {
      Discovery(*dp_).Discover();
      ADD_FAILURE() << "discovery went on";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.text);
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(HasLine("error probe AP=#1"));
    EXPECT_FALSE(HasLine("Error reading AP#0"));
    EXPECT_TRUE(Mapped().empty());
    target_->ack_override = nullptr;
    // Closing the probe lets the next case's Bring start afresh.
    probe_->Close();
  }
}

TEST_F(DiscoveryTest, TrcenaThatNeverSetsEndsDiscoveryAfterThePortsWereCreated) {
  Ports({0, 1});
  test::FakeCortexCore core(*target_);
  // DEMCR writes then lose 0x01000000, so the trace-enable step times out after the ports were
  // mapped.
  core.trcena_stuck_clear = true;
  Bring();
  try {
    Discovery(*dp_).Discover();
    FAIL() << "no exception";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "TRCENA enable failed");
  }
  EXPECT_EQ(Mapped(), (Apsels{0, 1}));
}

TEST_F(DiscoveryTest, ComponentStepEnablesTrace) {
  Ports({0});
  test::FakeCortexCore core(*target_);
  Bring();
  Discovery(*dp_).Discover();
  EXPECT_EQ(core.demcr & 0x01000000u, 0x01000000u);
}

}  // namespace
}  // namespace ostrella
