/*
 * Exercises the queued transfer command at packet level. Requests are added with a count, an SWD
 * request byte, optional write words and a DAP index. They are encoded as a DAP_Transfer_Block
 * (0x06) or, once different requests mix, as a plain DAP_Transfer (0x05), and the reply is decoded
 * back into the read bytes. GetRequestSpace reports how many more of a request fit in the packet,
 * and both it and Add refuse to work once the data is encoded. The file also covers the deferred
 * result holder and the per-transfer object that turns reply bytes or a stored exception into
 * words.
 */
#include <gtest/gtest.h>

#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "tests/Probes/DapAccess/ScriptedDapInterface.h"

namespace ostrella {
namespace {

using test::Bytes;
using Command = DapAccessCmsisDap::Command;

// Request bytes: bit 0 APnDP, bit 1 RnW, bits 2..3 A[3:2].
constexpr uint8_t kReadDp0 = 0x02;
// Read of DP 0x4: RnW set and A[3:2] = 1.
constexpr uint8_t kReadDp4 = 0x06;
// Write of AP 0xC: APnDP set and A[3:2] = 3.
constexpr uint8_t kWriteApC = 0x0D;
constexpr uint8_t kReadApC = 0x0F;
// Write of DP 0x8: A[3:2] = 2.
constexpr uint8_t kWriteDp8 = 0x08;

TEST(DapCommandTest, FreeSlotsFollowThePacketLayouts) {
  const struct {
    int32_t packet_size;
    std::optional<uint8_t> first;  // a request added before the one asked about
    uint8_t request;
    int32_t expected;
  } cases[] = {
      // An empty command is in the block form.
      {64, std::nullopt, kReadApC, 15},
      {64, std::nullopt, kWriteApC, 14},
      {512, std::nullopt, kReadApC, 127},
      {512, std::nullopt, kWriteApC, 126},
      {1024, std::nullopt, kReadApC, 255},
      {1024, std::nullopt, kWriteApC, 254},
      // Another request turns it plain.
      {64, kWriteDp8, kReadApC, 15},
      {64, kReadDp0, kWriteApC, 12},
      {512, kWriteDp8, kReadApC, 127},
      {512, kReadDp0, kWriteApC, 101},
      {1024, kReadDp0, kWriteApC, 204},
      // DAP_Transfer counts in one byte: 255 transfers in all.
      {1024, kWriteDp8, kReadApC, 254},
      // The same request keeps the block form.
      {64, kReadApC, kReadApC, 14},
      {64, kWriteApC, kWriteApC, 13},
      {64, kReadDp0, kReadDp4, 14},
  };
  // The block form costs 5 request bytes plus 4 per write word, and 4 reply bytes plus 4 per read
  // word, so 64 bytes fit 15 reads (4 + 60) or 14 writes (5 + 56). The plain form costs 3 bytes
  // each way, plus one request byte and 4 data bytes per write and 4 reply bytes per read. After
  // one DP read, 64 bytes fit 12 AP writes (3 + 1 + 60).
  for (const auto& c : cases) {
    Command command(c.packet_size);
    if (c.first) {
      // Write requests (RnW clear) carry one data word; reads carry none.
      command.Add(1, *c.first, (*c.first & 0x02) ? std::nullopt : std::optional(std::vector{1u}),
                  0);
    }
    EXPECT_EQ(command.GetRequestSpace(1000, c.request, 0), c.expected)
        << "packet " << c.packet_size << " request " << int(c.request);
    // The answer is capped by the number asked for.
    EXPECT_EQ(command.GetRequestSpace(3, c.request, 0), std::min(3, c.expected));
  }
}

TEST(DapCommandTest, SingleDebugPortReadIsATransferBlock) {
  Command command(64);
  command.Add(1, kReadDp0, std::nullopt, 0);
  EXPECT_FALSE(command.GetFull());
  // Block request: 06, DAP index 0, count 1 as 16 bits, then the request byte; the reply is 06,
  // count 01 00, ACK 01 and the word, returned as raw bytes.
  EXPECT_EQ(command.EncodeData(), (Bytes{0x06, 0x00, 0x01, 0x00, 0x02}));
  EXPECT_EQ(command.DecodeData({0x06, 0x01, 0x00, 0x01, 0x77, 0x14, 0xA0, 0x2B}),
            (Bytes{0x77, 0x14, 0xA0, 0x2B}));
}

TEST(DapCommandTest, BlockWritesCarryTheirWordsAfterOneRequestByte) {
  Command command(64);
  command.Add(2, kWriteApC, std::vector<uint32_t>{0x11223344, 0x55667788}, 0);
  command.Add(1, kWriteApC, std::vector<uint32_t>{0xAABBCCDD}, 0);
  // The three writes merge into one block of count 3, with every word little-endian after a single
  // request byte.
  EXPECT_EQ(command.EncodeData(), (Bytes{0x06, 0x00, 0x03, 0x00, 0x0D, 0x44, 0x33, 0x22, 0x11, 0x88,
                                         0x77, 0x66, 0x55, 0xDD, 0xCC, 0xBB, 0xAA}));
  // A reply to writes alone holds no data.
  EXPECT_EQ(command.DecodeData({0x06, 0x03, 0x00, 0x01}), Bytes{});
}

TEST(DapCommandTest, WriteThenReadOfAnotherRegisterTurnsPlain) {
  Command command(64);
  command.Add(1, kWriteApC, std::vector<uint32_t>{0x01020304}, 0);
  // Plain form after a write: the reply holds 3 header bytes plus 4 per read, so (64 - 3) / 4 = 15
  // reads fit.
  ASSERT_EQ(command.GetRequestSpace(20, kReadDp4, 0), 15);
  command.Add(2, kReadDp4, std::nullopt, 0);
  // In the plain form each transfer repeats its request byte, so the two reads add 06 06, and the
  // write carries its word after 0D.
  EXPECT_EQ(command.EncodeData(),
            (Bytes{0x05, 0x00, 0x03, 0x0D, 0x04, 0x03, 0x02, 0x01, 0x06, 0x06}));
}

TEST(DapCommandTest, BlockWritesLeaveNoRoomForAnotherRequest) {
  Command command(64);
  for (int i = 0; i < 13; ++i) command.Add(1, kWriteApC, std::vector<uint32_t>{1}, 0);
  EXPECT_FALSE(command.GetFull());
  // The plain form would need 3 + 13 * 5 + 1 bytes.
  EXPECT_EQ(command.GetRequestSpace(1, kReadDp4, 0), 0);
  // Another write still fits the block: 5 + 14 * 4 = 61 bytes, while a fifteenth would need 65.
  EXPECT_EQ(command.GetRequestSpace(5, kWriteApC, 0), 1);
  command.Add(1, kWriteApC, std::vector<uint32_t>{1}, 0);
  EXPECT_TRUE(command.GetFull());
  EXPECT_EQ(command.GetRequestSpace(1, kWriteApC, 0), 0);
}

TEST(DapCommandTest, FifteenBlockReadsFillA64BytePacket) {
  Command command(64);
  command.Add(15, kReadApC, std::nullopt, 0);
  // 4 reply header bytes plus 15 * 4 data bytes is exactly 64.
  EXPECT_TRUE(command.GetFull());
}

TEST(DapCommandTest, ConsistencyChecks) {
  Command command(64);
  command.Add(1, kReadDp0, std::nullopt, 0);
  // A request for another DAP index gets no space, and adding it throws.
  EXPECT_EQ(command.GetRequestSpace(1, kReadDp0, 1), 0);
  try {
    command.Add(1, kReadDp0, std::nullopt, 1);
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.Message(), "_dapIndex应与dapIndex一致");
  }
  // Once encoded, the command refuses both space queries and new requests.
  command.EncodeData();
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) command.GetRequestSpace(1, kReadDp0, 0);
      if (i == 1) command.Add(1, kReadDp0, std::nullopt, 0);
      ADD_FAILURE();
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(e.Message(), "_dataEncoded应为false");
    }
  }
  Command empty(64);
  // A command with no requests can be neither encoded nor decoded.
  EXPECT_THROW(empty.EncodeData(), InvalidOperationError);
  EXPECT_THROW(empty.DecodeData({0x06, 0x00, 0x00, 0x01}), InvalidOperationError);
}

TEST(DapCommandTest, UidsCountUp) {
  const Command first(64);
  const Command second(64);
  // Commands built one after the other get consecutive uids.
  EXPECT_EQ(second.Uid() - first.Uid(), 1);
}

// One write and one read: the plain form, whose reply is 05, count, ACK, then one word.
TEST(DapCommandTest, PlainReplyChecksAckBeforeCount) {
  const struct {
    Bytes reply;
    std::string type;  // empty: success
    std::string text;
  } cases[] = {
      {{0x05, 0x02, 0x01, 1, 2, 3, 4}, "", ""},
      {{0x05, 0x02, 0x01, 1, 2, 3, 4, 0, 0, 0, 0, 0}, "", ""},
      {{0x05, 0x01, 0x01, 1, 2, 3, 4},
       "DAPAccessIntf.TransferError",
       "Exception of type 'DAPAccessIntf.TransferError' was thrown."},
      {{0x05, 0x01, 0x02},
       "DAPAccessIntf.TransferTimeoutError",
       "Exception of type 'DAPAccessIntf.TransferTimeoutError' was thrown."},
      {{0x05, 0x01, 0x04},
       "DAPAccessIntf.TransferFaultError",
       "Exception of type 'DAPAccessIntf.TransferFaultError' was thrown."},
      {{0x05, 0x02, 0x09, 1, 2, 3, 4}, "DAPAccessIntf.TransferError", "SWD protocol error"},
      // A read whose data phase had a parity error: the probe answers bit 3 with no ACK bits.
      {{0x05, 0x01, 0x08}, "DAPAccessIntf.TransferError", "SWD protocol error"},
      {{0x05, 0x01, 0x0C}, "DAPAccessIntf.TransferError", "SWD protocol error"},
      {{0x05, 0x00, 0x07}, "DAPAccessIntf.NoAckError", "No ACK received"},
      {{0x05, 0x00, 0x03},
       "DAPAccessIntf.TransferError",
       "Unexpected ACK value 3 returned by probe"},
      {{0x05, 0x00, 0x00},
       "DAPAccessIntf.TransferError",
       "Unexpected ACK value 0 returned by probe"},
      {{0x06, 0x02, 0x01, 1, 2, 3, 4},
       "DAPAccessIntf.TransferError",
       "DAP_TRANSFER response error: response is for command 06"},
      {{0xAB},
       "DAPAccessIntf.TransferError",
       "DAP_TRANSFER response error: response is for command ab"},
      // A reply that promises a word and holds half of it.
      {{0x05, 0x02, 0x01, 1, 2},
       "DAPAccessIntf.TransferError",
       "DAP_TRANSFER response error: reply holds 2 of 4 data bytes"},
      {{}, "IndexOutOfRangeException", "Index was outside the bounds of the array."},
      {{0x05, 0x02}, "IndexOutOfRangeException", "Index was outside the bounds of the array."},
  };
  // The command byte is checked first, then the ACK, then the count, then the data length. ACK 1
  // is OK, 2 WAIT (timeout), 4 FAULT and 7 no answer; bit 3 marks an SWD protocol error, and other
  // values are unexpected. A short count with an OK ACK is a TransferError. Bytes past the data
  // are ignored. A wrong command byte is shown as two lowercase hex digits, and a reply cut before
  // the ACK is an index failure.
  for (const auto& c : cases) {
    Command command(64);
    // A write and then a read of another register make this command plain.
    command.Add(1, kWriteDp8, std::vector<uint32_t>{0}, 0);
    command.Add(1, kReadDp4, std::nullopt, 0);
    command.EncodeData();
    try {
      EXPECT_EQ(command.DecodeData(c.reply), (Bytes{1, 2, 3, 4}));
      EXPECT_EQ(c.type, "");
    } catch (const Exception& e) {
      EXPECT_EQ(e.TypeName(), c.type) << c.text;
      EXPECT_EQ(e.Message(), c.text);
    }
  }
}

TEST(DapCommandTest, BlockReplyChecks) {
  const struct {
    Bytes reply;
    std::string text;
  } cases[] = {
      {{0x05, 0x02, 0x00, 0x01}, "DAP_TRANSFER_BLOCK response error: response is for command 05"},
      {{0x06, 0x01, 0x00, 0x04},
       "Exception of type 'DAPAccessIntf.TransferFaultError' was thrown."},
      {{0x06, 0x01, 0x00, 0x01, 1, 2, 3, 4},
       "Exception of type 'DAPAccessIntf.TransferError' was thrown."},
      {{0x06, 0x02, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7},
       "DAP_TRANSFER_BLOCK response error: reply holds 7 of 8 data bytes"},
  };
  // The block reply is 06, a 16-bit count and an ACK: a 05 reply, a FAULT ACK, a count of 1 for 2
  // reads, and 7 of 8 data bytes each fail.
  for (const auto& c : cases) {
    Command command(64);
    command.Add(2, kReadApC, std::nullopt, 0);
    command.EncodeData();
    try {
      command.DecodeData(c.reply);
      ADD_FAILURE() << c.text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.text);
    }
  }
}

TEST(DelayResultTest, CallbackRunsOnEveryValueAndAStoredValueNever) {
  int calls = 0;
  // The callback runs on every Value call; nothing is cached.
  const auto deferred = DelayResult<uint32_t>::FromCallback([&calls] {
    ++calls;
    return 7u;
  });
  EXPECT_FALSE(deferred.HasStoredValue());
  EXPECT_EQ(deferred.Value(), 7u);
  EXPECT_EQ(deferred.Value(), 7u);
  EXPECT_EQ(calls, 2);

  const auto stored = DelayResult<std::vector<uint32_t>>::FromValue({1, 2});
  EXPECT_TRUE(stored.HasStoredValue());
  EXPECT_EQ(stored.Value(), (std::vector<uint32_t>{1, 2}));

  EXPECT_THROW(DelayResult<uint32_t>::FromCallback(nullptr).Value(), Exception);
}

TEST(DapTransferTest, ResponsesErrorsAndAnEmptyQueue) {
  DapAccessCmsisDap probe(std::nullopt, std::make_unique<test::ScriptedDapInterface>());
  // A transfer of 2 words expects 8 response bytes.
  DapAccessCmsisDap::Transfer transfer(probe, 2);
  EXPECT_EQ(transfer.ByteSize(), 8);
  // A response of the wrong size is refused, as is a null error.
  EXPECT_THROW(transfer.AddResponse(Bytes{1, 2, 3, 4}), ArgumentError);
  EXPECT_THROW(transfer.AddError(nullptr), ArgumentNullError);
  // Nothing is queued that could bring the words.
  EXPECT_THROW(transfer.GetResult(), ArgumentError);

  transfer.AddResponse(Bytes{1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12});
  // Words are decoded little-endian: 78 56 34 12 is 0x12345678.
  EXPECT_EQ(transfer.GetResult(), (std::vector<uint32_t>{1, 0x12345678}));

  DapAccessCmsisDap::Transfer failed(probe, 1);
  const auto stored = std::make_exception_ptr(DAPAccessIntf::TransferFaultError());
  failed.AddError(stored);
  try {
    // GetResult rethrows the stored exception_ptr itself, so current_exception compares equal to
    // it.
    failed.GetResult();
    ADD_FAILURE();
  } catch (const DAPAccessIntf::TransferFaultError&) {
    EXPECT_EQ(std::current_exception(), stored);
  }
}

}  // namespace
}  // namespace ostrella
