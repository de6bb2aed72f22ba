/*
 * Checks DapAccessCmsisDap's transfer queue byte for byte against a scripted transport from
 * ProbeFixture. Each test queues replies in advance, drives register reads and writes, now or
 * deferred, and compares the packets the probe wrote, the values or exceptions each read produced
 * and the lines it logged. The helpers build little-endian words and DAP_TransferBlock (0x06)
 * replies; DAP_Transfer (0x05) replies are written inline. Together they cover when a packet fills
 * and is sent, how single transfers are grouped into one Transfer or Block command, how an ACK
 * failure, short reply or failed write aborts the queue and reaches every pending read, and that
 * two threads' deferred reads get their own words. The fixture's packet size gives 14 writes or 15
 * reads per block.
 */
#include <thread>

#include <gtest/gtest.h>

#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "tests/Probes/DapAccess/ProbeFixture.h"

namespace ostrella {
namespace {

using test::Bytes;

// Little-endian: 0x11223344 becomes {0x44, 0x33, 0x22, 0x11}, the byte order of the data words in
// the packets.
Bytes Word(uint32_t w) {
  return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
          static_cast<uint8_t>(w >> 24)};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A DAP_TransferBlock reply for `count` transfers carrying the given words.
Bytes BlockReply(int count, const std::vector<uint32_t>& words = {}, uint8_t ack = 0x01) {
  // Layout: command, transfer count low then high, ACK, then the words; count and ACK are taken as
  // given, so a reply can promise more words than it carries.
  Bytes reply{0x06, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), ack};
  for (uint32_t w : words) {
    const Bytes b = Word(w);
    reply.insert(reply.end(), b.begin(), b.end());
  }
  return reply;
}

// SetUp opens with the fixture's typical settings, which give the 64-byte packets the byte counts
// below rely on.
class DapTransferQueueTest : public test::ProbeFixture {
 protected:
  void SetUp() override { OpenTypical(); }

  void ExpectQueueEmpty() {
    EXPECT_EQ(probe_->PendingTransferCount(), 0u);
    EXPECT_EQ(probe_->UnreadPacketCount(), 0u);
    EXPECT_TRUE(probe_->CurrentCommandIsEmpty());
  }
};

TEST_F(DapTransferQueueTest, ReadNowSendsOneBlockPacket) {
  transport_->QueueReply(BlockReply(1, {0x2BA01477}));
  EXPECT_EQ(probe_->ReadDP(0x0, true).Value(), 0x2BA01477u);
  // One immediate read of DP 0x0 goes out as a block of one transfer, with request byte 0x02.
  EXPECT_EQ(transport_->Written(), (std::vector<Bytes>{{0x06, 0x00, 0x01, 0x00, 0x02}}));
  ExpectQueueEmpty();
}

// With 64-byte packets, a block of AP writes holds 14 words (5 + 14 * 4 = 61 bytes), so 20 writes
// send one full packet and keep 6.
TEST_F(DapTransferQueueTest, TwentyWritesSendFourteenAndKeepSix) {
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < 20; ++i) words.push_back(0x1000 + i);
  transport_->QueueReply(BlockReply(14));
  for (int i = 0; i < 13; ++i) probe_->WriteAP(0xC, words[i]);
  EXPECT_TRUE(transport_->Written().empty());
  probe_->WriteAP(0xC, words[13]);
  ASSERT_EQ(transport_->Written().size(), 1u);
  // Request byte 0x0D is an AP write to 0xC; the words follow in order, little-endian.
  Bytes expected{0x06, 0x00, 14, 0x00, 0x0D};
  for (int i = 0; i < 14; ++i) expected = Concat({expected, Word(words[i])});
  EXPECT_EQ(transport_->Written()[0], expected);

  for (int i = 14; i < 20; ++i) probe_->WriteAP(0xC, words[i]);
  EXPECT_EQ(transport_->Written().size(), 1u);
  EXPECT_FALSE(probe_->CurrentCommandIsEmpty());
  transport_->QueueReply(BlockReply(6));
  probe_->Flush();
  ASSERT_EQ(transport_->Written().size(), 2u);
  // The flushed packet carries the 5 header bytes and the 6 remaining words.
  EXPECT_EQ(transport_->Written()[1].size(), 5u + 6 * 4);
  ExpectQueueEmpty();
}

TEST_F(DapTransferQueueTest, WriteAndDeferredReadShareOnePacket) {
  probe_->WriteAP(0x4, 0x20000000);
  const auto value = probe_->ReadAP(0xC, false);
  EXPECT_TRUE(transport_->Written().empty());
  // DAP_Transfer reply: command 0x05, count 2, ACK 0x01, then the single read word; the write
  // returns no data.
  transport_->QueueReply(Concat({{0x05, 0x02, 0x01}, Word(0xCAFEF00D)}));
  EXPECT_EQ(value.Value(), 0xCAFEF00Du);
  // Different requests, so both go as DAP_Transfer: command, index 0, count 2, the AP write to 0x4
  // (0x05) with its word, then the AP read of 0xC (0x0F).
  EXPECT_EQ(transport_->Written(),
            (std::vector<Bytes>{{0x05, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x20, 0x0F}}));
}

TEST_F(DapTransferQueueTest, AReadLargerThanOnePacket) {
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < 20; ++i) words.push_back(0xA0000000 + i);
  transport_->QueueReply(BlockReply(15, {words.begin(), words.begin() + 15}));
  transport_->QueueReply(BlockReply(5, {words.begin() + 15, words.end()}));
  const auto result = probe_->ReadApMultiple(0xC, 20, false);
  // The first 15 reads fill a packet, which goes out at once; 5 wait for the value.
  EXPECT_EQ(transport_->Written().size(), 1u);
  // The read of the last 5 words is the one transfer still waiting for its reply.
  EXPECT_EQ(probe_->PendingTransferCount(), 1u);
  EXPECT_EQ(result.Value(), words);
  EXPECT_EQ(transport_->Written(),
            (std::vector<Bytes>{{0x06, 0x00, 15, 0x00, 0x0F}, {0x06, 0x00, 5, 0x00, 0x0F}}));
  ExpectQueueEmpty();
}

TEST_F(DapTransferQueueTest, FaultAbortsTheQueueAndReachesEveryPendingRead) {
  const auto earlier = probe_->ReadAP(0xC, false);
  // Only one transfer completed, with ACK 0x04, so the immediate DP read fails with a fault.
  transport_->QueueReply({0x05, 0x01, 0x04});
  std::exception_ptr raised;
  try {
    probe_->ReadDP(0x4, true);
    ADD_FAILURE();
  } catch (const DAPAccessIntf::TransferFaultError&) {
    raised = std::current_exception();
  }
  // The earlier deferred read and the immediate DP read (0x06) went together in one Transfer
  // packet.
  EXPECT_EQ(transport_->Written(), (std::vector<Bytes>{{0x05, 0x00, 0x02, 0x0F, 0x06}}));
  ExpectQueueEmpty();
  EXPECT_TRUE(
      HasLine("_read_packet: got exception Exception of type "
              "'DAPAccessIntf.TransferFaultError' was thrown.; aborting all transfers!"));
  EXPECT_TRUE(
      HasLine("aborting 0 pending reads after exception Exception of type "
              "'DAPAccessIntf.TransferFaultError' was thrown."));
  EXPECT_TRUE(
      HasLine("trace: read_dp(addr=#00000004) -> error(Exception of type "
              "'DAPAccessIntf.TransferFaultError' was thrown.)"));
  // The deferred read left in the failed packet raises the same stored exception object.
  try {
    earlier.Value();
    ADD_FAILURE();
  } catch (const DAPAccessIntf::TransferFaultError&) {
    EXPECT_EQ(std::current_exception(), raised);
  }

  // The queue works again afterwards.
  transport_->QueueReply(BlockReply(1, {7}));
  EXPECT_EQ(probe_->ReadAP(0x0, true).Value(), 7u);
}

TEST_F(DapTransferQueueTest, AckFailuresReachTheCallerWithTheirType) {
  const struct {
    uint8_t ack;
    std::string type;
  } cases[] = {{0x02, "DAPAccessIntf.TransferTimeoutError"},
               {0x04, "DAPAccessIntf.TransferFaultError"},
               {0x07, "DAPAccessIntf.NoAckError"},
               {0x09, "DAPAccessIntf.TransferError"}};
  // ACK 0x02, 0x04 and 0x07 map to their own exception types; 0x09 falls back to the base
  // TransferError.
  for (const auto& c : cases) {
    transport_->QueueReply(BlockReply(0, {}, c.ack));
    try {
      probe_->ReadAP(0xC, true);
      ADD_FAILURE() << c.type;
    } catch (const Exception& e) {
      EXPECT_EQ(e.TypeName(), c.type);
    }
    ExpectQueueEmpty();
  }
}

TEST_F(DapTransferQueueTest, ShortReplyIsATransferErrorNotAShiftedWord) {
  const auto first = probe_->ReadAP(0xC, false);
  const auto second = probe_->ReadAP(0xC, false);
  // Two reads promised, one word delivered.
  transport_->QueueReply(BlockReply(2, {0x11111111}));
  // With two reads promised and one word delivered, neither read gets a value, so the word cannot
  // be passed to the wrong read.
  EXPECT_THROW(first.Value(), DAPAccessIntf::TransferError);
  EXPECT_THROW(second.Value(), DAPAccessIntf::TransferError);
  ExpectQueueEmpty();
  transport_->QueueReply(BlockReply(1, {0x22222222}));
  EXPECT_EQ(probe_->ReadAP(0xC, true).Value(), 0x22222222u);
}

TEST_F(DapTransferQueueTest, FailedPacketWriteAbortsTheQueue) {
  const auto pending = probe_->ReadAP(0xC, false);
  // The very first transport write fails, so the packet holding the deferred read is never sent.
  transport_->FailWritesAfter(0);
  EXPECT_THROW(probe_->Flush(), std::runtime_error);
  ExpectQueueEmpty();
  // The transport's exception reaches the pending read as well, and the queue is left empty.
  EXPECT_THROW(pending.Value(), std::runtime_error);
  EXPECT_TRUE(HasLine("aborting 0 pending reads after exception scripted write failure"));
}

TEST_F(DapTransferQueueTest, AddressesAndRequestBytes) {
  // Both bad DP addresses are refused before anything is queued, sent or traced.
  EXPECT_THROW(probe_->ReadDP(0x10, true), ArgumentOutOfRangeError);
  EXPECT_THROW(probe_->WriteDP(0x2, 0), ArgumentOutOfRangeError);
  EXPECT_TRUE(transport_->Written().empty());
  EXPECT_FALSE(HasLine("trace: read_dp"));

  // Only bits 2 and 3 of an access-port address reach the probe.
  probe_->WriteAP(0x14, 0xAA);
  transport_->QueueReply(BlockReply(1));
  probe_->Flush();
  // 0x14 becomes request byte 0x05: AP bit 0x01 plus 0x14 & 0x0C = 0x04.
  EXPECT_EQ(transport_->Written().back(), (Bytes{0x06, 0x00, 0x01, 0x00, 0x05, 0xAA, 0, 0, 0}));
}

TEST_F(DapTransferQueueTest, ARequestThatNoLongerFitsSendsThePacket) {
  for (int i = 0; i < 13; ++i) probe_->WriteAP(0xC, static_cast<uint32_t>(i));
  transport_->QueueReply(BlockReply(13));
  // The DP read cannot join the 13-write block, so that block is sent before the read is queued.
  const auto value = probe_->ReadDP(0x4, false);
  EXPECT_TRUE(HasLine("_write: send packet [size==0]"));
  EXPECT_TRUE(HasLine("sending packet"));
  ASSERT_EQ(transport_->Written().size(), 1u);
  transport_->QueueReply(BlockReply(1, {0xF0000000}));
  EXPECT_EQ(value.Value(), 0xF0000000u);
  // The read then goes out as its own block of one, with request byte 0x06 (DP read of 0x4).
  EXPECT_EQ(transport_->Written()[1], (Bytes{0x06, 0x00, 0x01, 0x00, 0x06}));
}

TEST_F(DapTransferQueueTest, BlockWriteFailureIsLoggedAndRaised) {
  transport_->QueueReply(BlockReply(3, {}, 0x04));
  // 14 zero words fill exactly one block packet; the reply reports 3 transfers done with a fault.
  EXPECT_THROW(probe_->WriteApMultiple(0x0100000C, std::vector<uint32_t>(14, 0)),
               DAPAccessIntf::TransferFaultError);
  EXPECT_TRUE(
      HasLine("trace: write_ap_multi(addr=%0100000C), error:Exception of type "
              "'DAPAccessIntf.TransferFaultError' was thrown."));
  ExpectQueueEmpty();
}

TEST_F(DapTransferQueueTest, BlockReadFailureIsLoggedAndRaised) {
  const auto deferred = probe_->ReadApMultiple(0xC, 4, false);
  transport_->QueueReply(BlockReply(2, {1, 2}, 0x04));
  EXPECT_THROW(deferred.Value(), DAPAccessIntf::TransferFaultError);
  // A deferred block read logs its failure when the value is taken; an immediate one logs it from
  // the read itself.
  EXPECT_TRUE(HasLine("Exception in readApRepeatCallback"));

  transport_->QueueReply(BlockReply(0, {}, 0x07));
  EXPECT_THROW(probe_->ReadApMultiple(0xC, 4, true), DAPAccessIntf::NoAckError);
  EXPECT_TRUE(HasLine("Exception in RegReadRepeat"));
}

TEST_F(DapTransferQueueTest, AnEmptyRepeatedReadIsCompleteAtOnce) {
  probe_->WriteAP(0x4, 0x20000000);
  for (const bool now : {false, true}) {
    SCOPED_TRACE(now ? "now" : "deferred");
    // A count of zero completes at once in both modes and sends nothing.
    EXPECT_TRUE(probe_->ReadApMultiple(0xC, 0, now).Value().empty());
    EXPECT_EQ(probe_->PendingTransferCount(), 0u);
  }
  // Nothing was sent for it, not even the write queued before.
  EXPECT_TRUE(transport_->Written().empty());
  EXPECT_FALSE(HasLine("Exception"));
  // The queue goes on in step: the next read gets its own word.
  transport_->QueueReply(Concat({{0x05, 0x02, 0x01}, Word(0xCAFEF00D)}));
  EXPECT_EQ(probe_->ReadAP(0xC, true).Value(), 0xCAFEF00Du);
  ExpectQueueEmpty();
}

// Three repeats with two words are refused before anything is added to the command or sent.
TEST_F(DapTransferQueueTest, RepeatCountMustMatchTheWords) {
  EXPECT_THROW(probe_->RegWriteRepeat(3, DAPAccessIntf::REG::AP_0xC, {1, 2}, 0), ArgumentError);
  EXPECT_TRUE(probe_->CurrentCommandIsEmpty());
  EXPECT_TRUE(transport_->Written().empty());
}

TEST_F(DapTransferQueueTest, HidRepliesArePaddedReports) {
  // With pad_replies, each reply comes as a full report with fill bytes, so parsing must go by the
  // counts in the header and not by the reply length.
  OpenTypical({.pad_replies = true});
  transport_->QueueReply(Concat({{0x05, 0x02, 0x01}, Word(0x12345678)}));
  transport_->QueueReply(BlockReply(1, {9}));
  probe_->WriteDP(0x8, 0);
  const auto value = probe_->ReadAP(0xC, false);
  EXPECT_EQ(value.Value(), 0x12345678u);
  EXPECT_EQ(probe_->ReadAP(0x0, true).Value(), 9u);
  ExpectQueueEmpty();
}

TEST_F(DapTransferQueueTest, CloseFlushesQueuedWrites) {
  probe_->WriteDP(0x4, 0x50000F00);
  transport_->QueueReply(BlockReply(1));
  // Close sends the queued write before it closes the transport.
  probe_->Close();
  EXPECT_EQ(transport_->Written().size(), 1u);
  EXPECT_FALSE(transport_->IsOpen());
}

// Answers DAP_Transfer and DAP_TransferBlock requests: every read of a register gives a value
// fixed for that register, every transfer is acknowledged OK.
uint32_t RegisterValue(uint8_t request) { return 0x01010101u * (request >> 2 & 0x03) + request; }

// Serves both request kinds. For a block, the count is bytes 2 and 3 (little-endian) and one
// request byte applies to every transfer. For a Transfer, the count is byte 2 and each request
// byte from offset 3 is followed by 4 data bytes only when it is a write. Each reply echoes the
// count with ACK 0x01.
Bytes AnswerTransfers(const Bytes& request) {
  Bytes words;
  // Bit 0x02 of a request byte marks a read; a block of writes returns no words.
  if (request.at(0) == 0x06) {
    const int count = request.at(2) | request.at(3) << 8;
    if (request.at(4) & 0x02) {
      for (int i = 0; i < count; ++i) words = Concat({words, Word(RegisterValue(request[4]))});
    }
    return Concat({{0x06, request[2], request[3], 0x01}, words});
  }
  // The request bytes of a DAP_Transfer start after the command, the index and the count.
  size_t at = 3;
  for (int i = 0; i < request.at(2); ++i) {
    const uint8_t req = request.at(at++);
    if (req & 0x02) {
      words = Concat({words, Word(RegisterValue(req))});
    } else {
      // A write's data word is skipped so that the next request byte is read from the right
      // offset.
      at += 4;
    }
  }
  return Concat({{0x05, request[2], 0x01}, words});
}

// The two threads read registers whose answers differ. 0x0F gives 0x03030303 + 0x0F = 0x03030312,
// and 0x0B gives 0x02020202 + 0x0B = 0x0202020D, so a word given to the wrong thread shows up as a
// mismatch.
TEST_F(DapTransferQueueTest, DeferredReadsFromTwoThreadsStayInStep) {
  transport_->SetResponder(AnswerTransfers);
  // Each iteration queues a TAR write and a deferred read, then takes the value, so the two
  // threads' transfers interleave in shared packets.
  const auto reader = [this](uint32_t ap_address, uint32_t expected, int* mismatches) {
    for (int i = 0; i < 300; ++i) {
      probe_->WriteAP(0x4, static_cast<uint32_t>(i));
      const auto value = probe_->ReadAP(ap_address, false);
      if (value.Value() != expected) ++*mismatches;
    }
  };
  int mismatches_a = 0;
  int mismatches_b = 0;
  // Each thread counts its mismatches through its own pointer, so the threads never share a
  // counter.
  std::thread a(reader, 0xC, RegisterValue(0x0F), &mismatches_a);
  std::thread b(reader, 0x8, RegisterValue(0x0B), &mismatches_b);
  a.join();
  b.join();
  EXPECT_EQ(mismatches_a, 0);
  EXPECT_EQ(mismatches_b, 0);
  ExpectQueueEmpty();
}

}  // namespace
}  // namespace ostrella
