/*
 * Drives DapAccessCmsisDap against a simulated CMSIS-DAP probe with an STM32F103 target, once per
 * transport flavour, and checks both the packets counted on the link and the state the target ends
 * up in. The fixture builds the probe object but opens nothing. ConnectAndAddress walks open, the
 * SWD switch, power-up and MEM-AP setup, so that block tests start from an empty queue. Recover
 * brings the link back after an injected failure. Faults go either into the simulated DP, chosen
 * by transfer index, or into the probe's next reply. The tests then check that the failure reaches
 * every pending read, that nothing stays queued or unread, and that the link works again. A last
 * test runs over the simulated USB transports and checks that a reply arriving after a time-out
 * never answers a later read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Utils/Exceptions.h"
#include "tests/common/CapturingConsole.h"
#include "tests/sim/SimulatedProbe.h"
#include "tests/sim/usb/SimulatedUsb.h"

namespace ostrella {
namespace {

using sim::ProbeFlavour;

// Nothing may be left behind after a completed or failed exchange: no transfer awaiting a reply,
// no packet sent but unread, and no partly built command.
void ExpectNothingQueued(const DapAccessCmsisDap& probe) {
  EXPECT_EQ(probe.PendingTransferCount(), 0u);
  EXPECT_EQ(probe.UnreadPacketCount(), 0u);
  EXPECT_TRUE(probe.CurrentCommandIsEmpty());
}

constexpr uint32_t kSram = sim::kSramBase;
constexpr uint32_t kCsw32Increment = 0x23000052;

// The probe object over a simulated CMSIS-DAP probe with an STM32F103 behind it, in the HID
// flavour (64-byte reports) and the bulk flavour (512-byte packets).
class DapSimulatorTest : public ::testing::TestWithParam<ProbeFlavour> {
 protected:
  // sim_ is declared before probe_, so it already exists when CreateDapInterface is called here;
  // the reverse destruction order also destroys probe_ before the simulator it talks to.
  DapSimulatorTest()
      : sim_(sim::Preset::Stm32F103Rc, GetParam()),
        probe_(std::make_unique<DapAccessCmsisDap>(std::nullopt, sim_.CreateDapInterface())) {}

  uint64_t PacketsWritten() const { return sim_.Counters().packets_written; }
  // Dereferences the optional without checking, so it is only valid after Open.
  int32_t PacketSize() const { return *probe_->PacketSize(); }

  // Open, connect over SWD, power the debug domain up and point the MEM-AP at `address` for
  // incrementing word accesses; nothing left queued.
  void ConnectAndAddress(uint32_t address) {
    probe_->Open();
    // Before the SWJ sequences, the probe has to be opened and connected in SWD mode (1, as
    // ConnectSequenceAndClock checks through GetSwjMode).
    probe_->Connect(1);
    // 51 bits of all ones (-1 sets every bit), 16 bits of 0xE79E, 51 ones again and 8 zeros: after
    // this series ConnectSequenceAndClock finds SWD selected on the simulated DP.
    probe_->SwjSequence(51, -1);
    probe_->SwjSequence(16, 0xE79E);
    probe_->SwjSequence(51, -1);
    probe_->SwjSequence(8, 0);
    // The first DP read must return the configured DPIDR; ASSERT stops the helper there, so a dead
    // link does not cascade into confusing block failures.
    ASSERT_EQ(probe_->ReadDP(0x0, true).Value(), sim_.Chip().Config().dp.dpidr);
    // Clears the sticky errors, as in Recover.
    probe_->WriteDP(0x0, 0x1E);
    probe_->WriteDP(0x4, 0x50000F00);
    bool powered = false;
    // The power-up acknowledgement may lag the request, so DP 0x4 is polled up to 10 times until
    // both bits of 0xA0000000 read back set.
    for (int i = 0; i < 10 && !powered; ++i) {
      powered = (probe_->ReadDP(0x4, true).Value() & 0xA0000000) == 0xA0000000;
    }
    ASSERT_TRUE(powered);
    probe_->WriteDP(0x8, 0x00000000);
    probe_->WriteAP(0x0, kCsw32Increment);
    probe_->WriteAP(0x4, address);
    // Flushing here means a test's PacketsWritten baseline counts only the packets the test itself
    // causes.
    probe_->Flush();
  }

  // Back to a working link after a failed transfer: line reset, DPIDR, sticky errors cleared.
  void Recover() {
    // Injected faults are cleared first; a WAIT fault injected with times -1 would otherwise fail
    // the recovery transfers too.
    sim_.Chip().Dp().ClearFaults();
    probe_->SwjSequence(51, -1);
    probe_->SwjSequence(8, 0);
    probe_->ReadDP(0x0, true);
    probe_->WriteDP(0x0, 0x1E);
    probe_->WriteDP(0x8, 0x00000000);
    probe_->Flush();
  }

  void ExpectQueueEmpty() { ExpectNothingQueued(*probe_); }

  // Declared first, so it captures log lines from the simulator's and the probe's construction
  // onward.
  ScopedLogCapture capture_;
  sim::SimulatedProbe sim_;
  std::unique_ptr<DapAccessCmsisDap> probe_;
};

TEST_P(DapSimulatorTest, FirstOpenIdentifiesAndAReopenOnlyResetsTheQueue) {
  probe_->Open();
  const auto& dap = sim_.Processor().Settings();
  EXPECT_EQ(probe_->PacketSize(), dap.packet_size);
  EXPECT_EQ(probe_->PacketCount(), dap.packet_count);
  EXPECT_EQ(probe_->Interface()->PacketSize(), dap.packet_size);
  EXPECT_EQ(probe_->ProtocolVersion(), (CMSISDAPVersion::Version{2, 1, 1}));
  EXPECT_EQ(probe_->FirmwareVersion(), dap.firmware_version);
  EXPECT_TRUE(capture_.Console().Contains(
      std::string("CMSIS-DAP v") + (GetParam() == ProbeFlavour::Bulk ? "2" : "1") +
      " probe : firmware version 1.0.0, protocol version 2.1.1"));

  // Open on an already open probe, then Close and Open, must reuse the identity learned on the
  // first open and send no packet.
  const uint64_t after_first_open = PacketsWritten();
  probe_->Open();
  probe_->Close();
  probe_->Open();
  EXPECT_EQ(PacketsWritten(), after_first_open);
  EXPECT_TRUE(probe_->IsOpen());
}

TEST_P(DapSimulatorTest, Identify) {
  probe_->Open();
  const auto& dap = sim_.Processor().Settings();
  EXPECT_EQ(probe_->Identify(DAPAccessIntf::ID::VENDOR), dap.vendor);
  EXPECT_EQ(probe_->Identify(DAPAccessIntf::ID::PRODUCT), dap.product);
  EXPECT_EQ(probe_->Identify(DAPAccessIntf::ID::SER_NUM), dap.serial);
  EXPECT_EQ(probe_->IdentityNumber(DAPAccessIntf::ID::CAPABILITIES), dap.capabilities);
}

TEST_P(DapSimulatorTest, ConnectSequenceAndClock) {
  probe_->Open();
  probe_->SetClock(4000000);
  probe_->Connect(1);
  EXPECT_TRUE(sim_.Processor().Connected());
  EXPECT_EQ(sim_.Processor().ClockHz(), 4000000u);
  EXPECT_EQ(probe_->GetSwjMode(), 1);

  // Same switch series as ConnectAndAddress; it must leave the simulated DP in SWD before the
  // DPIDR read can succeed.
  probe_->SwjSequence(51, -1);
  probe_->SwjSequence(16, 0xE79E);
  probe_->SwjSequence(51, -1);
  probe_->SwjSequence(8, 0);
  EXPECT_TRUE(sim_.Chip().Dp().SwdSelected());
  EXPECT_EQ(probe_->ReadDP(0x0, true).Value(), sim_.Chip().Config().dp.dpidr);

  // A later SetClock must reach the probe even after connecting, and ClockHz reports the new rate.
  probe_->SetClock(100000);
  EXPECT_EQ(sim_.Processor().ClockHz(), 100000u);
  EXPECT_EQ(probe_->ClockHz(), 100000);
}

TEST_P(DapSimulatorTest, RepeatedWritesFillOneBlockPacketAndKeepTheRest) {
  ConnectAndAddress(kSram);
  // Repeated AP writes per block packet as this test expects: (64 - 5) / 4 = 14 for HID and (512 -
  // 5) / 4 = 126 for bulk.
  const int32_t per_packet = (PacketSize() - 5) / 4;
  std::vector<uint32_t> words;
  for (int32_t i = 0; i < per_packet + 6; ++i) words.push_back(0xC0DE0000u + i);

  const uint64_t before = PacketsWritten();
  // One write short of a full packet: everything stays queued and nothing goes on the wire.
  for (int32_t i = 0; i < per_packet - 1; ++i) probe_->WriteAP(0xC, words[i]);
  EXPECT_EQ(PacketsWritten(), before);
  // The write that fills the packet sends it at once, so the target already holds the last word of
  // the first packet.
  probe_->WriteAP(0xC, words[per_packet - 1]);
  EXPECT_EQ(PacketsWritten(), before + 1);
  EXPECT_EQ(sim_.Chip().ReadWord(kSram + 4 * (per_packet - 1)), words[per_packet - 1]);

  // Six writes past the first packet start a new block that stays unsent until Flush.
  for (int32_t i = per_packet; i < per_packet + 6; ++i) probe_->WriteAP(0xC, words[i]);
  EXPECT_EQ(PacketsWritten(), before + 1);
  EXPECT_FALSE(probe_->CurrentCommandIsEmpty());
  // The word that begins the second block has not reached SRAM yet.
  EXPECT_NE(sim_.Chip().ReadWord(kSram + 4 * per_packet), words[per_packet]);

  probe_->Flush();
  EXPECT_EQ(PacketsWritten(), before + 2);
  // Every word lands at its own incrementing address across both packets, so the auto-increment
  // continued across the packet boundary.
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(sim_.Chip().ReadWord(kSram + 4 * static_cast<uint32_t>(i)), words[i]) << i;
  }
}

TEST_P(DapSimulatorTest, DeferredReadSpanningPackets) {
  // One whole 1 KiB auto-increment page of the MEM-AP.
  const int32_t count = 256;
  std::vector<uint32_t> words;
  for (int32_t i = 0; i < count; ++i) words.push_back(0x5A000000u + 3 * i);
  for (int32_t i = 0; i < count; ++i) sim_.Chip().WriteWord(kSram + 4 * i, words[i]);
  ConnectAndAddress(kSram);

  const uint64_t before = PacketsWritten();
  // A deferred read of 256 words returns at once; full packets of reads are sent while it is being
  // queued.
  const auto result = probe_->ReadApMultiple(0xC, count, false);
  // Reads per block packet: (64 - 4) / 4 = 15 for HID, (512 - 4) / 4 = 127 for bulk. For HID, 256
  // reads give 17 full packets sent at once and 18 in all once the value is taken; for bulk, 2 and
  // then 3.
  const int32_t per_packet = (PacketSize() - 4) / 4;
  // Every full packet goes out at once; the rest waits for the value.
  EXPECT_EQ(PacketsWritten() - before, static_cast<uint64_t>(count / per_packet));
  EXPECT_EQ(result.Value(), words);
  EXPECT_EQ(PacketsWritten() - before,
            static_cast<uint64_t>((count + per_packet - 1) / per_packet));
  ExpectQueueEmpty();
}

// One injected ACK value and the exception type name it must surface as.
struct AckCase {
  uint8_t ack;
  std::string type;
};

TEST_P(DapSimulatorTest, AckFailureAtAChosenTransferAbortsTheQueue) {
  const AckCase cases[] = {{sim::kAckWait, "DAPAccessIntf.TransferTimeoutError"},
                           {sim::kAckFault, "DAPAccessIntf.TransferFaultError"},
                           {sim::kAckNone, "DAPAccessIntf.NoAckError"}};
  sim_.Chip().WriteWord(kSram, 0x600DF00D);
  ConnectAndAddress(kSram);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    probe_->WriteAP(0x4, kSram);
    // A deferred read that travels in the same packet as the transfer that will fail.
    const auto earlier = probe_->ReadAP(0xC, false);
    probe_->WriteAP(0x4, kSram + 0x100);
    probe_->WriteAP(0xC, 0x11111111);
    // The third transfer of the packet (the second TAR write) fails; WAIT for ever, so
    // that the probe's retries give up.
    sim::SwdFault fault;
    fault.ack = c.ack;
    // Transfers() counts what the DP has handled so far. +3 picks the third transfer of the next
    // packet: TAR write, DRW read, then the second TAR write.
    fault.transfer_index = sim_.Chip().Dp().Transfers() + 3;
    // WAIT is held for ever (-1) so that the probe's own retries run out; FAULT and no-ACK only
    // need to occur once.
    fault.times = c.ack == sim::kAckWait ? -1 : 1;
    sim_.Chip().Dp().InjectFault(fault);
    std::exception_ptr raised;
    try {
      probe_->ReadDP(0x4, true);
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      EXPECT_EQ(e.TypeName(), c.type);
      // The exception_ptr is kept so that the earlier read can be checked to raise this exact
      // object, not merely the same type.
      raised = std::current_exception();
    }
    ExpectQueueEmpty();
    // The simulated probe holds no unread reply that a later command could take as its own.
    EXPECT_EQ(sim_.PendingReplies(), 0u);
    // The read that went out in the failed packet raises the very same failure.
    try {
      earlier.Value();
      ADD_FAILURE() << "no failure for the earlier read";
    } catch (const Exception&) {
      // Pointer equality shows that the failure stored for the earlier read is the very exception
      // the flushing call threw.
      EXPECT_EQ(std::current_exception(), raised);
    }
    // The DRW write after the failed TAR write never took effect, so SRAM at +0x100 keeps its old
    // word.
    EXPECT_NE(sim_.Chip().ReadWord(kSram + 0x100), 0x11111111u);

    Recover();
    // TAR is set again before the check read because the earlier read and the failed packet left
    // it at an unknown value.
    probe_->WriteAP(0x4, kSram);
    EXPECT_EQ(probe_->ReadAP(0xC, true).Value(), 0x600DF00Du);
  }
}

// The probe answers a read with a bad data parity as bit 3 alone, without ACK bits.
TEST_P(DapSimulatorTest, ParityErrorOnAReadIsTheSwdProtocolError) {
  sim_.Chip().WriteWord(kSram, 0x600DF00D);
  ConnectAndAddress(kSram);
  sim::SwdFault fault;
  fault.parity_error = true;
  // +1 targets the first transfer of the next packet, which is the ReadDP below.
  fault.transfer_index = sim_.Chip().Dp().Transfers() + 1;
  sim_.Chip().Dp().InjectFault(fault);
  try {
    probe_->ReadDP(0x4, true);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.TypeName(), "DAPAccessIntf.TransferError");
    EXPECT_STREQ(e.what(), "SWD protocol error");
  }
  ExpectQueueEmpty();
  Recover();
  probe_->WriteAP(0x4, kSram);
  EXPECT_EQ(probe_->ReadAP(0xC, true).Value(), 0x600DF00Du);
}

// Each case corrupts the reply to the next block command. A wrong transfer count gives a generic
// TransferError; a reply naming another command also puts the link out of step until it is
// reopened.
TEST_P(DapSimulatorTest, MalformedRepliesAreTransferErrorsAndLeaveNoStaleReply) {
  const struct {
    sim::ReplyFault::Kind kind;
    std::string text;
    // A reply to another command: the link refuses every exchange until it is opened again.
    bool out_of_step;
  } cases[] = {
      {sim::ReplyFault::Kind::WrongCount,
       "Exception of type 'DAPAccessIntf.TransferError' was thrown.", false},
      {sim::ReplyFault::Kind::WrongCommand, "response is for command", true},
  };
  sim_.Chip().WriteWord(kSram, 0x0BADCAFE);
  ConnectAndAddress(kSram);
  for (const auto& c : cases) {
    // A single deferred read goes out as a block command (0x06), which is why the fault below
    // targets that command.
    const auto earlier = probe_->ReadAP(0xC, false);
    sim::ReplyFault fault;
    fault.kind = c.kind;
    fault.command = 0x06;
    sim_.CorruptReply(fault);
    try {
      probe_->Flush();
      ADD_FAILURE() << c.text;
    } catch (const DAPAccessIntf::TransferError& e) {
      EXPECT_NE(e.Message().find(c.text), std::string::npos) << e.Message();
    }
    // The pending read gets the failure too, not a value taken from the bad reply.
    EXPECT_THROW(earlier.Value(), DAPAccessIntf::TransferError);
    ExpectQueueEmpty();
    EXPECT_EQ(sim_.PendingReplies(), 0u);
    if (c.out_of_step) {
      const uint64_t sent = PacketsWritten();
      // Once out of step, the probe object refuses the exchange itself: the packet count shows
      // nothing was written.
      EXPECT_THROW(probe_->ReadAP(0xC, true), DAPAccessIntf::TransferError);
      EXPECT_EQ(PacketsWritten(), sent);
      probe_->Close();
      // Close then Open restores a usable link; the following TAR write and read show that it
      // works.
      probe_->Open();
    }
    probe_->WriteAP(0x4, kSram);
    EXPECT_EQ(probe_->ReadAP(0xC, true).Value(), 0x0BADCAFEu);
  }
}

// A HID report always arrives whole, fill bytes and all: only a bulk reply can come up short.
using DapSimulatorBulkTest = DapSimulatorTest;

TEST_P(DapSimulatorBulkTest, ShortReplyIsATransferError) {
  ConnectAndAddress(kSram);
  // Two deferred reads give one block reply with a 4-byte header and 8 data bytes.
  const auto deferred = probe_->ReadApMultiple(0xC, 2, false);
  // The header and one of the two words.
  sim::ReplyFault fault;
  fault.kind = sim::ReplyFault::Kind::Truncate;
  fault.command = 0x06;
  // Keeping 8 bytes leaves the header and one word, so the error reports 4 of 8 data bytes.
  fault.length = 8;
  sim_.CorruptReply(fault);
  try {
    deferred.Value();
    ADD_FAILURE();
  } catch (const DAPAccessIntf::TransferError& e) {
    EXPECT_EQ(e.Message(), "DAP_TRANSFER_BLOCK response error: reply holds 4 of 8 data bytes");
  }
  ExpectQueueEmpty();
}

// The probe object over the product's own transports, with the probe answering one register
// read only after the host gave up on it: that late word must never come back as the value of
// a later read.
TEST(DapOverUsbTest, AfterAReadTimesOutNoLaterReadReturnsAnEarlierReadsWord) {
  using namespace std::chrono_literals;
  // Both transports are covered inside one test because each flavour needs its own SimulatedUsb
  // with a single probe on it.
  for (const ProbeFlavour flavour : {ProbeFlavour::Hid, ProbeFlavour::Bulk}) {
    SCOPED_TRACE(flavour == ProbeFlavour::Hid ? "HID" : "bulk");
    // Declared inside the loop, so each flavour's log output is captured and dropped with its
    // iteration.
    const ScopedLogCapture quiet;
    sim::SimulatedUsb usb;
    sim::SimulatedProbe& sim = flavour == ProbeFlavour::Hid
                                   ? usb.AddHidProbe(sim::Preset::Stm32F103Rc)
                                   : usb.AddBulkProbe(sim::Preset::Stm32F103Rc);
    // Enumeration must find exactly the one simulated probe, reached through the real transport
    // code.
    auto probes = DapAccessCmsisDap::GetConnectedDevices();
    ASSERT_EQ(probes.size(), 1u);
    DapAccessCmsisDap& probe = *probes.front();
    probe.Open();
    probe.Connect(1);
    probe.SwjSequence(51, -1);
    probe.SwjSequence(16, 0xE79E);
    probe.SwjSequence(51, -1);
    probe.SwjSequence(8, 0);
    const uint32_t dpidr = probe.ReadDP(0x0, true).Value();
    ASSERT_EQ(dpidr, sim.Chip().Config().dp.dpidr);
    const uint32_t ctrl_stat = probe.ReadDP(0x4, true).Value();
    // The two register values must differ; otherwise a DPIDR word arriving late could not be told
    // apart from a correct CTRL/STAT answer.
    ASSERT_NE(ctrl_stat, dpidr);

    // The reply to the next read is held for 8 s, longer than the 5000 ms the probe waits, so that
    // read times out and its reply comes late.
    sim.HoldNextReply(8s);
    std::string timeout;
    try {
      probe.ReadDP(0x0, true);
      ADD_FAILURE() << "the held read returned";
    } catch (const TimeoutError& e) {
      timeout = e.Message();
    }
    // The time-out message has to name the 5000 ms limit.
    EXPECT_NE(timeout.find("5000 ms 内没有应答"), std::string::npos) << timeout;

    // Every later exchange fails the same way, and nothing more reaches the probe.
    const uint64_t sent = sim.Counters().packets_written;
    // Both a register read and an SWJ sequence must fail with the stored time-out, without writing
    // to the probe.
    const std::function<void()> exchanges[] = {[&] { probe.ReadDP(0x4, true); },
                                               [&] { probe.SwjSequence(8, 0); }};
    for (const auto& exchange : exchanges) {
      try {
        exchange();
        ADD_FAILURE() << "an exchange went through on a link out of step";
      } catch (const TimeoutError& e) {
        EXPECT_EQ(e.Message(), timeout);
      }
    }
    EXPECT_EQ(sim.Counters().packets_written, sent);
    ExpectNothingQueued(probe);

    // Reopening is the way back. Reading CTRL/STAT first then DPIDR proves that the held DPIDR
    // reply was not delivered to the first new read.
    probe.Close();
    probe.Open();
    EXPECT_EQ(probe.ReadDP(0x4, true).Value(), ctrl_stat);
    EXPECT_EQ(probe.ReadDP(0x0, true).Value(), dpidr);
    probe.Close();
  }
}

// The name generator gives the test instances readable "Hid" and "Bulk" suffixes instead of
// parameter indices.
INSTANTIATE_TEST_SUITE_P(Flavours, DapSimulatorTest,
                         ::testing::Values(ProbeFlavour::Hid, ProbeFlavour::Bulk),
                         [](const ::testing::TestParamInfo<ProbeFlavour>& flavour) {
                           return flavour.param == ProbeFlavour::Hid ? "Hid" : "Bulk";
                         });

// The short-reply test is instantiated for the bulk flavour only.
INSTANTIATE_TEST_SUITE_P(Flavours, DapSimulatorBulkTest, ::testing::Values(ProbeFlavour::Bulk),
                         [](const ::testing::TestParamInfo<ProbeFlavour>&) { return "Bulk"; });

}  // namespace
}  // namespace ostrella
