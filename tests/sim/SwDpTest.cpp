/*
 * Drives the simulated SWD debug port through a test host and checks the link rules it keeps:
 * selecting SWD and line resets, the DPIDR read that must follow a reset, lock-out after bad
 * requests, power-up acknowledgement, sticky errors and which accesses they fault, posted AP reads
 * with RDBUFF and RESEND, absent access ports, and injected acknowledges. The fixture puts a MemAp
 * over a MemoryBus as access port 0, and Connect brings the link to a powered, usable state before
 * most tests.
 */
#include <gtest/gtest.h>

#include "tests/sim/MemAp.h"
#include "tests/sim/MemoryBus.h"
#include "tests/sim/SimTestHost.h"
#include "tests/sim/SwDp.h"

namespace ostrella::sim {
namespace {

using test::SwdTestHost;

// CTRL/STAT bits the tests look for: STICKYERR, STICKYORUN and WDATAERR.
constexpr uint32_t kStickyErr = 1u << 5;
constexpr uint32_t kStickyOrun = 1u << 1;
constexpr uint32_t kWDataErr = 1u << 7;

class SwDpTest : public ::testing::Test {
 protected:
  SwDpTest() : ap_(MemAp::Config{}, bus_) {
    // 4 KiB of RAM covers 0x20000000 to 0x20000FFF, so 0x20001000 and 0x30000000 are unmapped and
    // give bus errors.
    bus_.AddRam(0x20000000, 0x1000);
    dp_.AttachAccessPort(0, ap_);
  }
  // A failing ASSERT_EQ here returns only from Connect, not from the test, so the test body goes
  // on running against an unconnected port.
  void Connect() {
    host_.SelectSwd();
    ASSERT_EQ(host_.DpRead(0x0), 0x2BA01477u);
    host_.PowerUp();
  }

  // Declaration order sets construction order: bus_ must exist before ap_ binds to it, and dp_
  // before host_ wraps it.
  MemoryBus bus_;
  MemAp ap_;
  SwDp dp_{SwDp::Config{}};
  SwdTestHost host_{dp_};
};

TEST_F(SwDpTest, AnswersOnlyAfterTheSelectionSequenceAndALineReset) {
  uint32_t value = 0;
  EXPECT_EQ(host_.DpRead(0x0, value), kAckNone);  // still JTAG after power-on
  host_.LineReset();
  EXPECT_EQ(host_.DpRead(0x0, value), kAckNone);  // a line reset alone does not select SWD
  // 56 ones, then the 16-bit selection sequence; line sequences are sent LSB first.
  host_.Bits({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 56);
  host_.Bits({0x9E, 0xE7}, 16);
  EXPECT_EQ(host_.DpRead(0x0, value), kAckNone);  // selected, but the line reset is missing
  host_.LineReset();
  EXPECT_EQ(host_.DpRead(0x0, value), kAckOk);
  EXPECT_EQ(value, 0x2BA01477u);
}

// After a line reset the port answers a DPIDR read first; any other access locks it out until
// the next line reset, so a host that skips the read loses the link.
TEST_F(SwDpTest, TheFirstAccessAfterALineResetMustReadDpidr) {
  Connect();
  // Every access here other than a DPIDR read, each of which must go unanswered and lock the port.
  const struct {
    const char* name;
    bool ap;
    bool read;
    uint8_t address;
  } others[] = {
      {"CTRL/STAT read", false, true, 0x4}, {"ABORT write", false, false, 0x0},
      {"SELECT write", false, false, 0x8},  {"RDBUFF read", false, true, 0xC},
      {"AP read", true, true, 0xC},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    host_.LineReset();
    uint32_t value = 0;
    // With no DPIDR read since the reset, the access gets no acknowledge at all.
    EXPECT_EQ(host_.Raw(other.ap, other.read, other.address, value).ack, kAckNone);
    EXPECT_EQ(host_.DpRead(0x0, value), kAckNone) << "locked out";
    host_.LineReset();
    EXPECT_EQ(host_.DpRead(0x0, value), kAckOk);
    EXPECT_EQ(host_.DpRead(0x4, value), kAckOk) << "the DPIDR read opened the port";
  }
  // TARGETSEL is checked apart from the loop because, unlike the accesses above, it leaves the
  // port open.
  host_.LineReset();
  uint32_t value = 0;
  EXPECT_EQ(host_.DpWrite(0xC, 0x04500041), kAckNone);  // TARGETSEL: no answer, no lock-out
  EXPECT_EQ(host_.DpRead(0x0, value), kAckOk);
}

TEST_F(SwDpTest, FortyNineOnesAreNoLineReset) {
  host_.Bits({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 56);
  host_.Bits({0x9E, 0xE7, 0x00}, 24);
  // Six 0xFF bytes give 48 ones and 0x01 one more, 49 in all, followed by 15 zeros, one short of
  // what a line reset needs.
  host_.Bits({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, 64);  // 49 ones, then zeros
  uint32_t value = 0;
  EXPECT_EQ(host_.DpRead(0x0, value), kAckNone);
}

TEST_F(SwDpTest, AMalformedRequestSilencesTheTargetUntilTheNextLineReset) {
  Connect();
  uint32_t value = 0;
  // Make(false, true, 0x0) gives 0xA5 (start, RnW, parity, park); the XOR drops the parity bit to
  // 0x85, which no longer matches the header bits.
  const uint8_t bad_parity = swd_request::Make(false, true, 0x0) ^ swd_request::kParity;
  // Goes to dp_ directly so the corrupted byte reaches the port unchanged.
  EXPECT_EQ(dp_.Transfer(bad_parity, value).ack, kAckNone);
  EXPECT_EQ(host_.DpRead(0x0, value), kAckNone);
  host_.LineReset();
  EXPECT_EQ(host_.DpRead(0x0, value), kAckOk);
}

TEST_F(SwDpTest, PowerUpIsAcknowledgedAfterTheConfiguredReads) {
  dp_.SetPowerUpReads(3);
  host_.SelectSwd();
  EXPECT_EQ(host_.DpWrite(0x4, 0x50000000), kAckOk);
  // The mask holds the two power-up acknowledge bits; they stay clear for the three configured
  // reads, and the fourth read shows all four request and acknowledge bits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host_.DpRead(0x4) & 0xA0000000, 0u) << "read " << i;
  EXPECT_EQ(host_.DpRead(0x4) & 0xF0000000, 0xF0000000u);

  // With -1 the acknowledges stay clear for all 20 reads checked; writing 0 first drops the
  // earlier requests.
  dp_.SetPowerUpReads(-1);
  EXPECT_EQ(host_.DpWrite(0x4, 0), kAckOk);
  EXPECT_EQ(host_.DpWrite(0x4, 0x50000000), kAckOk);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(host_.DpRead(0x4) & 0xA0000000, 0u);
}

TEST_F(SwDpTest, AnApAccessWithoutPowerIsAnError) {
  host_.SelectSwd();
  uint32_t value = 0;
  EXPECT_EQ(host_.Raw(true, true, 0xC, value).ack, kAckOk);  // posted: the error comes next
  // The sticky error shows up in CTRL/STAT even though the AP access itself was acknowledged OK.
  EXPECT_NE(host_.DpRead(0x4) & kStickyErr, 0u);
}

TEST_F(SwDpTest, ABusErrorFaultsEverythingButTheThreeAllowedAccessesUntilCleared) {
  Connect();
  host_.ApWrite(0, 0x00, 0x23000052);
  host_.ApWrite(0, 0x04, 0x30000000);  // nothing mapped there
  uint32_t value = 0x12345678;
  EXPECT_EQ(host_.Raw(true, false, 0xC, value).ack, kAckOk);  // the write is posted

  // With STICKYERR set, this AP read, the RDBUFF read and the SELECT write all get FAULT; only
  // DPIDR, CTRL/STAT and ABORT still answer OK.
  EXPECT_EQ(host_.Raw(true, true, 0x4, value).ack, kAckFault);
  EXPECT_EQ(host_.DpRead(0xC, value), kAckFault);  // RDBUFF
  EXPECT_EQ(host_.DpWrite(0x8, 0), kAckFault);     // SELECT
  EXPECT_EQ(host_.DpRead(0x0, value), kAckOk);     // DPIDR
  EXPECT_EQ(host_.DpRead(0x4, value), kAckOk);     // CTRL/STAT
  EXPECT_NE(value & kStickyErr, 0u);
  EXPECT_EQ(host_.DpWrite(0x0, 0x04), kAckOk);  // ABORT, STKERRCLR
  EXPECT_EQ(host_.DpRead(0x4) & kStickyErr, 0u);
  EXPECT_EQ(host_.ApRead(0, 0x04), 0x30000000u);  // TAR did not move on the failed access
}

TEST_F(SwDpTest, AFailedWriteLeavesMemoryUnchanged) {
  Connect();
  bus_.Write(0x20000FFC, 4, 0xCAFEF00D);
  host_.ApWrite(0, 0x00, 0x23000012);  // word, auto-increment
  host_.ApWrite(0, 0x04, 0x20000FFC);
  host_.ApWrite(0, 0x0C, 0x11111111);  // the last RAM word
  uint32_t value = 0x22222222;
  EXPECT_EQ(host_.Raw(true, false, 0xC, value).ack, kAckOk);  // TAR wrapped to 0x20000C00
  uint32_t stored = 0;
  bus_.Read(0x20000FFC, 4, stored);
  // The second write went to the wrapped address: 0x20000FFC plus 4 crosses into the next 1 KiB
  // block, so TAR went back to 0x20000C00 and the last RAM word kept 0x11111111.
  EXPECT_EQ(stored, 0x11111111u);

  host_.ApWrite(0, 0x04, 0x20001000);  // past the end of RAM
  value = 0x33333333;
  EXPECT_EQ(host_.Raw(true, false, 0xC, value).ack, kAckOk);
  // The posted write to unmapped 0x20001000 failed; the fault surfaces on the next access.
  EXPECT_EQ(host_.DpRead(0xC, value), kAckFault);
  bus_.Read(0x20000FFC, 4, stored);
  EXPECT_EQ(stored, 0x11111111u);
}

TEST_F(SwDpTest, ApReadsArePostedAndRdbuffHoldsTheLastResult) {
  Connect();
  for (uint32_t i = 0; i < 4; ++i) bus_.Write(0x20000000 + 4 * i, 4, 0xA0 + i);
  host_.ApWrite(0, 0x00, 0x23000012);
  host_.ApWrite(0, 0x04, 0x20000000);
  uint32_t value = 0xDEAD;
  const uint32_t stale = host_.DpRead(0xC);  // whatever the last AP read left
  ASSERT_EQ(host_.Raw(true, true, 0xC, value).ack, kAckOk);
  // A posted AP read answers with the previous result and starts a new access whose data comes in
  // the next answer.
  EXPECT_EQ(value, stale);
  for (uint32_t i = 1; i < 4; ++i) {
    ASSERT_EQ(host_.Raw(true, true, 0xC, value).ack, kAckOk);
    // Each read returns the word fetched by the one before it: the second returns 0xA0, the fourth
    // 0xA2.
    EXPECT_EQ(value, 0xA0 + i - 1);
  }
  EXPECT_EQ(host_.DpRead(0xC), 0xA3u);
  EXPECT_EQ(host_.DpRead(0xC), 0xA3u);  // reading RDBUFF starts no new access
  // Four reads from 0x20000000 with auto-increment leave TAR at 0x20000000 + 4 * 4 = 0x20000010.
  EXPECT_EQ(host_.ApRead(0, 0x04), 0x20000010u);
}

TEST_F(SwDpTest, ResendRepeatsTheLastApOrRdbuffReadAndNoOtherDpRead) {
  Connect();
  bus_.Write(0x20000000, 4, 0xA0A0A0A0);
  bus_.Write(0x20000004, 4, 0xB1B1B1B1);
  host_.ApWrite(0, 0x00, 0x23000012);
  host_.ApWrite(0, 0x04, 0x20000000);
  uint32_t posted = 0;
  ASSERT_EQ(host_.Raw(true, true, 0xC, posted).ack, kAckOk);  // answers the stale buffer
  // A DP read at 0x8 is RESEND, repeating the last AP or RDBUFF answer.
  EXPECT_EQ(host_.DpRead(0x8), posted) << "RESEND after an AP read";
  EXPECT_EQ(host_.DpRead(0xC), 0xA0A0A0A0u);
  EXPECT_EQ(host_.DpRead(0x0), 0x2BA01477u);
  EXPECT_EQ(host_.DpRead(0x4) & kStickyErr, 0u);
  EXPECT_EQ(host_.DpRead(0x8), 0xA0A0A0A0u) << "DPIDR and CTRL/STAT reads are not resent";
  EXPECT_EQ(host_.DpRead(0x8), 0xA0A0A0A0u) << "RESEND is no read of its own";
  // This read fetches 0x20000004 but answers with the word fetched by the first read.
  ASSERT_EQ(host_.Raw(true, true, 0xC, posted).ack, kAckOk);
  EXPECT_EQ(posted, 0xA0A0A0A0u);
  EXPECT_EQ(host_.DpRead(0x8), 0xA0A0A0A0u);
  // Two AP reads moved TAR from 0x20000000 by 4 each; the RESENDs moved it no further.
  EXPECT_EQ(host_.ApRead(0, 0x04), 0x20000008u) << "RESEND starts no new AP access";
}

TEST_F(SwDpTest, AbsentAccessPortsReadZero) {
  Connect();
  EXPECT_EQ(host_.ApRead(0, 0xFC), 0x24770011u);
  // Port 1 has nothing attached and index 200 is far out of range; both read as zero rather than
  // erroring.
  EXPECT_EQ(host_.ApRead(1, 0xFC), 0u);
  EXPECT_EQ(host_.ApRead(200, 0xF8), 0u);
  JtagAp jtag;
  dp_.AttachAccessPort(1, jtag);
  EXPECT_EQ(host_.ApRead(1, 0xFC), 0x24760010u);
}

TEST_F(SwDpTest, InjectedAcknowledgesFireAtTheirTransferOrAddress) {
  Connect();
  const uint64_t next = dp_.Transfers() + 1;
  // Keyed to the next transfer number, the WAIT fires on that transfer only and the read after it
  // succeeds.
  dp_.InjectFault({kAckWait, false, next, std::nullopt, 1});
  uint32_t value = 0;
  EXPECT_EQ(host_.DpRead(0x0, value), kAckWait);
  EXPECT_EQ(host_.DpRead(0x0, value), kAckOk);

  // Keyed to an address instead: it fires when the AP access would reach 0x20000008.
  dp_.InjectFault({kAckNone, false, std::nullopt, 0x20000008u, 1});
  host_.ApWrite(0, 0x00, 0x23000012);
  host_.ApWrite(0, 0x04, 0x20000004);
  EXPECT_EQ(host_.Raw(true, true, 0xC, value).ack, kAckOk);    // 0x20000004
  EXPECT_EQ(host_.Raw(true, true, 0xC, value).ack, kAckNone);  // 0x20000008: no answer
  EXPECT_EQ(host_.ApRead(0, 0x04), 0x20000008u);               // and no access

  // The true flag corrupts the data parity: on a read the host sees OK with parity_error set.
  dp_.InjectFault({kAckOk, true, dp_.Transfers() + 1, std::nullopt, 1});
  const SwdResult garbled = host_.Raw(false, true, 0x0, value);
  EXPECT_EQ(garbled.ack, kAckOk);
  EXPECT_TRUE(garbled.parity_error);
  // On a write the same corruption sets WDATAERR in CTRL/STAT instead.
  dp_.InjectFault({kAckOk, true, dp_.Transfers() + 1, std::nullopt, 1});
  EXPECT_EQ(host_.DpWrite(0x8, 0), kAckOk);
  EXPECT_NE(host_.DpRead(0x4) & kWDataErr, 0u);
}

TEST_F(SwDpTest, OverrunDetectionMakesAWaitSticky) {
  Connect();
  // 0x50000001 keeps both power-up requests and adds overrun detection in bit 0.
  EXPECT_EQ(host_.DpWrite(0x4, 0x50000001), kAckOk);  // ORUNDETECT
  dp_.InjectFault({kAckWait, false, dp_.Transfers() + 1, std::nullopt, 1});
  uint32_t value = 0;
  EXPECT_EQ(host_.Raw(true, true, 0xC, value).ack, kAckWait);
  // With overrun detection on, the earlier WAIT makes the next access fault until the sticky bit
  // is cleared.
  EXPECT_EQ(host_.DpRead(0xC, value), kAckFault);
  EXPECT_NE(host_.DpRead(0x4) & kStickyOrun, 0u);
  EXPECT_EQ(host_.DpWrite(0x0, 0x10), kAckOk);  // ORUNERRCLR
  EXPECT_EQ(host_.DpRead(0xC, value), kAckOk);
}

TEST_F(SwDpTest, TargetSelectIsNeverAcknowledged) {
  Connect();
  // TARGETSEL gets no acknowledge even on a connected link, and the DPIDR read after it still
  // works.
  EXPECT_EQ(host_.DpWrite(0xC, 0x04500041), kAckNone);
  EXPECT_EQ(host_.DpRead(0x0), 0x2BA01477u);
}

}  // namespace
}  // namespace ostrella::sim
