/*
 * Drives DebugPort against the fixture's fake SWD target and checks either the exact DAP packets
 * or the text access log the fake keeps, such as "R AP0 FC" and "W DP8 000000F0". Tests cover the
 * connection and power-up sequence, DPIDR field decoding, when SELECT is rewritten, and how FAULT,
 * WAIT and link failures clear sticky errors and drop the cached selection. Timeouts are measured
 * on the virtual clock the fake advances per exchange. Most tests start from Bring(); the
 * connection tests open the probe and build their own DebugPort so that the whole sequence is
 * logged.
 */
#include <chrono>
#include <exception>
#include <functional>

#include <gtest/gtest.h>

#include "core/CoreSight/DebugPort.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "tests/CoreSight/CoreSightFixture.h"
#include "tests/common/VirtualClock.h"

namespace ostrella {
namespace {

using test::Bytes;
using test::CoreSightFixture;
using test::HexBytes;
using Strings = std::vector<std::string>;

class DebugPortTest : public CoreSightFixture {};

TEST_F(DebugPortTest, InitAndPowerUpSendTheConnectionSequenceThenOneBatchedExchange) {
  // Opening first and then clearing the log leaves only the packets that Init and PowerUpDebug
  // send.
  probe_->Open();
  target_->ClearLog();
  DebugPort dp(*probe_);
  dp.Init();
  // The fake sets each power-up acknowledge bit as soon as its request bit is written, so
  // 0x50000F00 is acknowledged at once.
  EXPECT_TRUE(dp.PowerUpDebug());

  const Strings expected{
      "02 01",                       // DAP_Connect SWD
      "11 40 42 0F 00",              // DAP_SWJ_Clock 1 MHz
      "04 02 50 00 00 00",           // DAP_TransferConfigure
      "13 00",                       // DAP_SWD_Configure
      "12 33 FF FF FF FF FF FF FF",  // line reset
      "12 10 9E E7",                 // JTAG-to-SWD
      "12 33 FF FF FF FF FF FF FF",  // line reset
      "12 08 00",                    // idle cycles
      "06 00 01 00 02",              // DP_IDR
      // ABORT 0x1E, SELECT 0, CTRL/STAT 0x50000F00, then CTRL/STAT read: one packet.
      "05 00 04 00 1E 00 00 00 08 00 00 00 00 04 00 0F 00 50 06",
  };
  Strings sent;
  for (const auto& packet : target_->Packets()) sent.push_back(HexBytes(packet));
  EXPECT_EQ(sent, expected);
}

TEST_F(DebugPortTest, ReadIdCodeDecodesTheFields) {
  Bring();
  target_->dpidr = 0x6BA02477;
  // From 0x6BA02477: bits 31:28 give revision 6, bits 27:20 part number 0xBA, bits 15:12 version
  // 2, and bit 16 is clear, so MinDp is false.
  const DPIDR idr = dp_->ReadIdCode();
  EXPECT_EQ(idr.Raw, 0x6BA02477u);
  EXPECT_EQ(idr.Revision, 0x6u);
  EXPECT_EQ(idr.PartNumber, 0xBAu);
  EXPECT_EQ(idr.Version, 0x2u);
  EXPECT_FALSE(idr.MinDp);
  EXPECT_TRUE(HasLine("DPConnector read DP_IDR = 0x6BA02477"));
}

struct SelectCase {
  const char* name;
  std::function<void(DebugPort&)> steps;
  Strings accesses;
};

// Lets gtest print a parameter by its name in failure output.
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class SelectSequenceTest : public DebugPortTest,
                           public ::testing::WithParamInterface<SelectCase> {};

// In the log, SELECT appears as "W DP8" with APSEL in bits 31:24, AP bank in bits 7:4 and DP bank
// in bits 3:0.
TEST_P(SelectSequenceTest, WritesSelectOnlyWhenItChanges) {
  Bring();
  GetParam().steps(*dp_);
  dp_->Flush();
  EXPECT_EQ(Accesses(), GetParam().accesses);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, SelectSequenceTest,
    ::testing::Values(
        SelectCase{"SameBankTwiceThenAnotherBank",
                   [](DebugPort& dp) {
                     // 0xFC needs AP bank 0xF, so SELECT becomes 0x000000F0; the repeat reuses it,
                     // and 0x0C needs bank 0, so SELECT is written again.
                     dp.ReadAP(0x000000FC, true);
                     dp.ReadAP(0x000000FC, true);
                     dp.ReadAP(0x0000000C, true);
                   },
                   {"W DP8 000000F0", "R AP0 FC", "R AP0 FC", "W DP8 00000000", "R AP0 0C"}},
        SelectCase{"DpBankedAccessKeepsTheApSelection",
                   [](DebugPort& dp) {
                     // 0x14 is DP bank 1 at offset 4, so SELECT becomes 0x01000011, keeping APSEL
                     // 1; 0x4 then needs DP bank 0 again.
                     dp.ReadAP(0x01000010, true);
                     dp.WriteDP(0x4, 0x50000F00);
                     dp.ReadDP(0x14, true);
                     dp.ReadDP(0x4, true);
                   },
                   {"W DP8 01000010", "R AP1 10", "W DP4 50000F00", "W DP8 01000011", "R DP4",
                    "W DP8 01000010", "R DP4"}},
        SelectCase{"UnbankedDpRegistersNeverSelect",
                   [](DebugPort& dp) {
                     // Offsets 0x0, 0x8 and 0xC never cause a SELECT write: 0x10 reads DP0, 0x2C
                     // reads DPC, and 0x18 writes SELECT itself.
                     dp.ReadDP(0x10, true);
                     dp.ReadDP(0x2C, true);
                     dp.WriteDP(0x18, 0x01000000);
                   },
                   {"R DP0", "R DPC", "W DP8 01000000"}},
        SelectCase{"ApSwitchKeepsDpBank",
                   [](DebugPort& dp) {
                     // 0x24 selects DP bank 2, and the AP write keeps that bank while switching
                     // APSEL to 2.
                     dp.ReadDP(0x24, true);
                     dp.WriteAP(0x02000004, 0x20000000);
                   },
                   {"W DP8 00000002", "R DP4", "W DP8 02000002", "W AP2 04 20000000"}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(DebugPortTest, MisalignedDpAddressFailsBeforeAnythingIsSent) {
  Bring();
  try {
    // The address check throws before anything is queued, so even after a flush no packet was
    // sent.
    dp_->ReadDP(0x2, true);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "DP address must be word aligned");
  }
  EXPECT_THROW(dp_->WriteDP(0x6, 0), ArgumentError);
  dp_->Flush();
  EXPECT_TRUE(target_->Packets().empty());
}

TEST_F(DebugPortTest, FaultClearsStickyErrorsAndForgetsTheSelection) {
  Bring();
  dp_->ReadAP(0xFC, true);
  target_->ClearLog();
  // Only the next AP read FAULTs, but the fake then holds a sticky error that would fail later AP
  // accesses too.
  target_->AnswerOnce(4, [](const test::FakeSwdTarget::Access& a) { return a.ap && a.read; });
  EXPECT_THROW(dp_->ReadAP(0xFC, true), DAPAccessIntf::TransferFaultError);
  EXPECT_EQ(dp_->ReadAP(0xFC, true).Value(), 0x24770011u);
  // Recovery writes ABORT 0x1E and forgets the cached SELECT, so the next read writes SELECT 0xF0
  // again although it was already current.
  EXPECT_EQ(Accesses(), (Strings{"R AP0 FC", "W DP0 0000001E", "W DP8 000000F0", "R AP0 FC"}));
}

// A FAULT found by a flush leaves STICKYERR set in the chip; the flush handles it like any
// other access's failure, so the next access works.
TEST_F(DebugPortTest, FaultFoundByAFlushClearsStickyErrors) {
  Bring();
  dp_->ReadAP(0xFC, true);
  target_->ClearLog();
  target_->AnswerOnce(4, [](const test::FakeSwdTarget::Access& a) { return a.ap && !a.read; });
  dp_->WriteAP(0x04, 0x20000000);
  // The queued write fails only when the flush sends it, and the same recovery follows.
  EXPECT_THROW(dp_->Flush(), DAPAccessIntf::TransferFaultError);
  EXPECT_EQ(dp_->ReadAP(0xFC, true).Value(), 0x24770011u);
  EXPECT_EQ(Accesses(), (Strings{"W DP8 00000000", "W AP0 04 20000000", "W DP0 0000001E",
                                 "W DP8 000000F0", "R AP0 FC"}));
}

// A WAIT aborts the queue and drops the writes still waiting in it, the SELECT among them.
// The next access must select again or it lands in the port selected before.
TEST_F(DebugPortTest, AbortedQueueDropsTheCachedSelection) {
  Bring();
  target_->aps[1] = test::FakeSwdTarget::Ap{};
  dp_->ReadAP(0x000000FC, true);
  target_->AnswerOnce(
      2, [](const test::FakeSwdTarget::Access& a) { return !a.ap && !a.read && a.address == 0x8; });
  dp_->WriteAP(0x01000004, 0x11111111);
  EXPECT_THROW(dp_->Flush(), DAPAccessIntf::TransferTimeoutError);
  dp_->WriteAP(0x01000004, 0x22222222);
  dp_->Flush();
  // The second write reached APSEL 1 and AP0's TAR stayed 0, so SELECT was sent again rather than
  // taken from the cache.
  EXPECT_EQ(target_->aps[1].tar, 0x22222222u);
  EXPECT_EQ(target_->aps[0].tar, 0u);
}

// The ABORT write that clears sticky errors goes through the same failure handling; when it
// fails itself, that must end with its failure, not loop.
TEST_F(DebugPortTest, FailingAbortWriteDoesNotRecurse) {
  Bring();
  dp_->ReadAP(0x0C, true);
  // The fake stops a transfer at its first non-OK ack, so while every AP access FAULTs, the ABORT
  // queued behind these writes never runs.
  for (int i = 0; i < 13; ++i) dp_->WriteAP(0x0C, 0xA0 + i);  // fills the packet but one
  target_->ack_override = [](const test::FakeSwdTarget::Access& a) -> std::optional<uint8_t> {
    if (a.ap) return 4;
    return std::nullopt;
  };
  EXPECT_THROW(dp_->HandleError(DAPAccessIntf::TransferFaultError()),
               DAPAccessIntf::TransferFaultError);
  // HandleError ends with the FAULT instead of recursing, and the cached SELECT is dropped.
  EXPECT_FALSE(dp_->CachedSelect().has_value());
  target_->ack_override = nullptr;
  // The sticky error survived because the ABORT never ran; this failure's own recovery clears it,
  // so the next read returns the IDR.
  EXPECT_THROW(dp_->ReadAP(0xFC, true), DAPAccessIntf::TransferFaultError);  // still sticky
  EXPECT_EQ(dp_->ReadAP(0xFC, true).Value(), 0x24770011u);
}

TEST_F(DebugPortTest, PowerUpGivesUpAfterFiveSeconds) {
  probe_->Open();
  // Without power acks the wait gives up after five to six seconds of virtual time and returns
  // false instead of throwing.
  target_->power_acks = false;
  DebugPort dp(*probe_);
  dp.Init();
  const auto start = TestClock().Elapsed();
  EXPECT_FALSE(dp.PowerUpDebug());
  EXPECT_GE(TestClock().Elapsed() - start, std::chrono::seconds(5));
  EXPECT_LT(TestClock().Elapsed() - start, std::chrono::seconds(6));
}

TEST_F(DebugPortTest, PostResetRecoveryReturnsAtOnceWhenPowerRequestsHold) {
  Bring();
  dp_->PostResetRecovery();
  // While the power bits hold, recovery costs a single CTRL/STAT read.
  EXPECT_EQ(Accesses(), (Strings{"R DP4"}));
  EXPECT_FALSE(HasLine("DAP is not accessible"));
}

TEST_F(DebugPortTest, PostResetRecoveryReconnectsThenGivesUpWithoutRaising) {
  Bring();
  target_->ack_override = [](const test::FakeSwdTarget::Access&) -> std::optional<uint8_t> {
    // With every access failing, recovery reconnects, waits at least 2 s and logs rather than
    // throwing.
    return 3;  // garbage on the wire: a transfer error
  };
  const auto start = TestClock().Elapsed();
  dp_->PostResetRecovery();
  EXPECT_GE(TestClock().Elapsed() - start, std::chrono::seconds(2));
  EXPECT_TRUE(HasLine("DAP is not accessible after reset; attempting reconnect"));
  EXPECT_TRUE(HasLine("DAP is not accessible after reset followed by attempted reconnect"));
  // Reconnects happened: the connection sequence went out again.
  int connects = 0;
  // DAP_Connect packets start with 0x02.
  for (const auto& packet : target_->Packets()) connects += packet[0] == 0x02 ? 1 : 0;
  EXPECT_GT(connects, 0);
}

TEST_F(DebugPortTest, PostResetRecoveryPassesOtherProbeFailures) {
  Bring();
  target_->ack_override = [](const test::FakeSwdTarget::Access&) -> std::optional<uint8_t> {
    // Ack 7 becomes a NoAckError, which recovery lets through.
    return 7;
  };
  EXPECT_THROW(dp_->PostResetRecovery(), DAPAccessIntf::NoAckError);
}

TEST_F(DebugPortTest, FailedRepeatedReadGivesNoWordsAndAnErrorLine) {
  Bring();
  target_->ack_override = [](const test::FakeSwdTarget::Access& a) -> std::optional<uint8_t> {
    if (a.ap && a.read) return 4;
    return std::nullopt;
  };
  // Starting from a nonempty vector shows that the empty result was really assigned.
  std::vector<uint32_t> words{1};
  EXPECT_NO_THROW(words = dp_->ReadApMultiple(0x0C, 4, true).Value());
  EXPECT_TRUE(words.empty());
  EXPECT_TRUE(HasLine("Exception in readApRepeatCallback") || HasLine("Exception occurred"));
  // The failure is kept for the caller that has to raise it, once.
  const auto failure = dp_->TakeBlockReadFailure();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), DAPAccessIntf::TransferFaultError);
  EXPECT_FALSE(dp_->TakeBlockReadFailure());
}

TEST_F(DebugPortTest, HardwareResetIsNotAvailable) {
  Bring();
  EXPECT_THROW(dp_->Reset(), NotImplementedError);
}

}  // namespace
}  // namespace ostrella
