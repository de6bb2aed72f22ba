/*
 * Checks the CMSIS-DAP command layer against a scripted transport: each case queues the probe's
 * reply bytes, calls one command, then compares the exact request written and the decoded value or
 * the error raised. Replies start with the command byte, followed by a status byte or a DAP_Info
 * length byte. The cases fix how numbers and strings are decoded, which malformed replies become
 * DeviceErrors with fixed messages and which become index failures. After each failure the fixture
 * checks whether the transport was marked out of step, then reopens it, so every case in a loop
 * can share one transport.
 */
#include "core/Probes/DapAccess/CMSISDAPProtocol.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/Probes/DapAccess/ScriptedDapInterface.h"

namespace ostrella {
namespace {

using test::Bytes;
using test::ScriptedDapInterface;
using ID = DAPAccessIntf::ID;

// Shares one scripted transport and one protocol object across all the cases of each loop.
class CMSISDAPProtocolTest : public ::testing::Test {
 protected:
  // A reply to another command ("expected ...") or a DAP_Info reply of a length the protocol
  // does not allow leaves the link out of step; no other failure does. The transport is opened
  // again for the next case.
  void ExpectOutOfStepOnlyForAStrayReply(const std::string& text) {
    // A failure counts as stray only when its message starts with one of these two prefixes; the
    // empty text used for index failures never matches, so those cases expect the link to stay in
    // step.
    const bool stray = text.rfind("expected ", 0) == 0 ||
                       text.rfind("invalid DAP_INFO response length for ", 0) == 0;
    EXPECT_EQ(transport_.IsOutOfStep(), stray) << text;
    // Reopened after every checked case so the next queued reply is read on a usable transport.
    transport_.Open();
  }

  ScriptedDapInterface transport_;
  // Built from transport_, so transport_ must be declared first to exist when this member is
  // constructed.
  CMSISDAPProtocol protocol_{transport_};
};

struct InfoCase {
  ID id;
  Bytes reply;
  // nullopt when the probe reports no information for the identifier.
  std::optional<std::string> expected;
};

TEST_F(CMSISDAPProtocolTest, DapInfoDecodesNumbersAndStrings) {
  // Each reply is 0x00, a length byte, then the field. Numbers are read little-endian at their
  // width, so 40 00 gives 64, 00 02 gives 512 and four FF bytes give -1 as a signed value. Strings
  // drop the terminating zero, so a length of 5 yields the four characters 0254.
  const InfoCase cases[] = {
      {ID::MAX_PACKET_SIZE, {0x00, 0x02, 0x40, 0x00}, "64"},
      {ID::MAX_PACKET_SIZE, {0x00, 0x01, 0x04}, "4"},
      {ID::MAX_PACKET_SIZE, {0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
      {ID::CAPABILITIES, {0x00, 0x02, 0x00, 0x02}, "512"},
      // A probe without a test domain timer or without SWO has no information for them.
      {ID::TEST_DOMAIN_TIMER, {0x00, 0x00}, std::nullopt},
      {ID::SWO_BUFFER_SIZE, {0x00, 0x00}, std::nullopt},
      {ID::SWO_BUFFER_SIZE, {0x00, 0x04, 0x00, 0x10, 0x00, 0x00}, "4096"},
      {ID::PRODUCT_FW_VERSION, {0x00, 0x05, '0', '2', '5', '4', 0x00}, "0254"},
      {ID::PRODUCT_FW_VERSION, {0x00, 0x00}, std::nullopt},
      // Counted as a string although its name says size.
      {ID::UART_RECEIVE_BUFFER_SIZE, {0x00, 0x03, '6', '4', 0x00}, "64"},
      {ID::UART_RECEIVE_BUFFER_SIZE, {0x00, 0x02, 0x40, 0x00}, "@"},
      // A full HID report carries fill bytes after the field.
      {ID::VENDOR, {0x00, 0x04, 'A', 'R', 'M', 0x00, 0xAA, 0xBB}, "ARM"},
  };
  for (const auto& c : cases) {
    transport_.QueueReply(c.reply);
    EXPECT_EQ(protocol_.DapInfo(c.id), c.expected) << IdName(c.id);
    // The request is only the DAP_Info command byte followed by the identifier.
    EXPECT_EQ(transport_.Written().back(), (Bytes{0x00, static_cast<uint8_t>(c.id)}));
  }
}

TEST_F(CMSISDAPProtocolTest, DapInfoRejectsBadReplies) {
  const struct {
    ID id;
    Bytes reply;
    std::string text;  // empty: an index failure
  } cases[] = {
      {ID::MAX_PACKET_COUNT,
       {0x00, 0x03, 1, 2, 3},
       "invalid DAP_INFO response length for MAX_PACKET_COUNT"},
      {ID::PRODUCT_FW_VERSION,
       {0x00, 0x0A, '1', '2', '3', '4', '5', '6'},
       "invalid DAP_INFO response length for PRODUCT_FW_VERSION"},
      {ID::VENDOR, {0x01, 0x00}, "expected DAP_INFO"},
      // Every probe has DAP_Info: DAP_Invalid is the reply to another command.
      {ID::MAX_PACKET_COUNT, {0xFF}, "expected DAP_INFO"},
      {ID::VENDOR, {}, ""},
      {ID::VENDOR, {0x00}, ""},
      {ID::MAX_PACKET_SIZE, {0x00, 0x02, 0x40}, ""},
      // Every probe has these: no information is no valid answer.
      {ID::CAPABILITIES, {0x00, 0x00}, "invalid DAP_INFO response length for CAPABILITIES"},
      {ID::MAX_PACKET_SIZE, {0x00, 0x00}, "invalid DAP_INFO response length for MAX_PACKET_SIZE"},
  };
  // Length 3 is no numeric width, and a declared length of 10 with six bytes present is a length
  // error rather than an index failure; replies too short for the header or for a two-byte number
  // raise IndexOutOfRangeError instead.
  for (const auto& c : cases) {
    transport_.QueueReply(c.reply);
    if (c.text.empty()) {
      EXPECT_THROW(protocol_.DapInfo(c.id), IndexOutOfRangeError);
    } else {
      try {
        protocol_.DapInfo(c.id);
        ADD_FAILURE() << "no failure for " << c.text;
      } catch (const DAPAccessIntf::DeviceError& e) {
        EXPECT_EQ(e.Message(), c.text);
        // Every named failure in this table is also a StrayReply.
        EXPECT_NE(dynamic_cast<const StrayReply*>(&e), nullptr) << c.text;
      }
    }
    ExpectOutOfStepOnlyForAStrayReply(c.text);
  }
}

TEST_F(CMSISDAPProtocolTest, IdentifierNamesFallBackToTheNumber) {
  EXPECT_EQ(IdName(ID::SER_NUM), "SER_NUM");
  // An identifier with no name prints as its decimal value: 0x42 is 66.
  EXPECT_EQ(IdName(static_cast<ID>(0x42)), "66");
}

TEST_F(CMSISDAPProtocolTest, RequestsAreExactlyTheCommandBytes) {
  const struct {
    const char* name;
    std::function<void(CMSISDAPProtocol&)> call;
    Bytes request;
  } cases[] = {
      {"connect", [](auto& p) { p.Connect(1); }, {0x02, 0x01}},
      {"transfer configure",
       [](auto& p) { p.TransferConfigure(2, 80, 0); },
       {0x04, 0x02, 0x50, 0x00, 0x00, 0x00}},
      {"clock", [](auto& p) { p.SetSwjClock(1000000); }, {0x11, 0x40, 0x42, 0x0F, 0x00}},
      {"swd turnaround 1", [](auto& p) { p.SwdConfigure(1, false); }, {0x13, 0x00}},
      {"swd turnaround 4 data phase", [](auto& p) { p.SwdConfigure(4, true); }, {0x13, 0x07}},
      {"jtag default", [](auto& p) { p.JtagConfigure(std::nullopt); }, {0x15, 0x01, 0x04}},
      {"jtag list",
       [](auto& p) {
         // A device list sends its count, then the IR length of each device.
         p.JtagConfigure(Bytes{4, 5});
       },
       {0x15, 0x02, 0x04, 0x05}},
      {"swo transport", [](auto& p) { p.SwoTransport(0); }, {0x17, 0x00}},
      {"swo mode", [](auto& p) { p.SwoMode(0); }, {0x18, 0x00}},
      {"sequence 0 bits", [](auto& p) { p.SwjSequence(0, 0); }, {0x12, 0x00}},
      {"sequence 51 ones",
       [](auto& p) { p.SwjSequence(51, -1); },
       {0x12, 51, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"sequence 16 bits", [](auto& p) { p.SwjSequence(16, 0xE79E); }, {0x12, 16, 0x9E, 0xE7}},
      {"sequence 72 bits of 255",
       [](auto& p) { p.SwjSequence(72, 255); },
       {0x12, 72, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  // Expected bytes follow the command layouts. 1000000 Hz is 0x000F4240, sent as 40 42 0F 00.
  // SwdConfigure puts turnaround minus one in the low bits and the data-phase flag in bit 2, so 4
  // with true gives 0x07. TransferConfigure sends idle cycles as one byte, then two 16-bit
  // little-endian retry counts. SwjSequence sends the bit count, then ceil(bits/8) little-endian,
  // sign-extended bytes: 51 bits of -1 give seven FF bytes.
  for (const auto& c : cases) {
    // DAP_Connect answers with the port it selected, where 0 means failure; every other command
    // here answers with status 0x00 for success.
    transport_.QueueReply(c.request[0] == 0x02 ? Bytes{0x02, 0x01} : Bytes{c.request[0], 0x00});
    c.call(protocol_);
    EXPECT_EQ(transport_.Written().back(), c.request) << c.name;
  }
}

TEST_F(CMSISDAPProtocolTest, SequenceOf256BitsSendsCountZeroAndRepeatsTheSign) {
  transport_.QueueReply({0x12, 0x00});
  // 256 bits do not fit the count byte and are sent as 0; the 32 data bytes carry -2
  // little-endian, FE followed by sign-extension bytes of FF.
  protocol_.SwjSequence(256, -2);
  const Bytes& sent = transport_.Written().back();
  ASSERT_EQ(sent.size(), 2u + 32u);
  EXPECT_EQ(sent[1], 0x00);
  EXPECT_EQ(sent[2], 0xFE);
  for (size_t i = 3; i < sent.size(); ++i) EXPECT_EQ(sent[i], 0xFF) << i;
}

TEST_F(CMSISDAPProtocolTest, ArgumentFailuresSendNothing) {
  // Bit counts outside 0..256 and turnarounds outside 1..4 are rejected before anything is
  // written.
  EXPECT_THROW(protocol_.SwjSequence(257, 0), ArgumentError);
  EXPECT_THROW(protocol_.SwjSequence(-1, 0), ArgumentError);
  EXPECT_THROW(protocol_.SwdConfigure(0, false), ArgumentError);
  EXPECT_THROW(protocol_.SwdConfigure(5, false), ArgumentError);
  EXPECT_TRUE(transport_.Written().empty());
}

TEST_F(CMSISDAPProtocolTest, ReplyChecksNameTheCommand) {
  const struct {
    std::function<void(CMSISDAPProtocol&)> call;
    Bytes reply;
    std::string text;
  } cases[] = {
      {[](auto& p) { p.TransferConfigure(2, 80, 0); },
       {0x04, 0xFF},
       "DAP_TRANSFER_CONFIGURE failed"},
      // The wrong command is reported even when its status says success.
      {[](auto& p) { p.TransferConfigure(2, 80, 0); },
       {0x05, 0x00},
       "expected DAP_TRANSFER_CONFIGURE"},
      {[](auto& p) { p.SetSwjClock(100000); }, {0x11, 0x01}, "DAP_SWJ_CLOCK failed"},
      {[](auto& p) { p.SetSwjClock(100000); }, {0x12, 0x00}, "expected DAP_SWJ_CLOCK"},
      {[](auto& p) { p.SwjSequence(8, 0); }, {0x12, 0xFF}, "DAP_SWJ_SEQUENCE failed"},
      {[](auto& p) { p.SwdConfigure(1, false); }, {0x00, 0x00}, "expected DAP_SWD_CONFIGURE"},
      {[](auto& p) { p.JtagConfigure(std::nullopt); }, {0x15, 0xFF}, "DAP_JTAG_CONFIGURE failed"},
      {[](auto& p) { p.SwoTransport(0); }, {0x17, 0xFF}, "DAP_SWO_TRANSPORT failed"},
      {[](auto& p) { p.SwoMode(0); }, {0x19, 0x00}, "expected DAP_SWO_MODE"},
      {[](auto& p) { p.Connect(1); }, {0x02, 0x00}, "DAP_CONNECT failed"},
      {[](auto& p) { p.Connect(1); }, {0x03, 0x01}, "expected DAP_CONNECT"},
  };
  // A non-zero status reports failure under the command's name, while a wrong command byte reports
  // the command that was expected, even with a good status; only the latter leaves the link out of
  // step.
  for (const auto& c : cases) {
    transport_.QueueReply(c.reply);
    try {
      c.call(protocol_);
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const DAPAccessIntf::DeviceError& e) {
      EXPECT_EQ(e.Message(), c.text);
    }
    ExpectOutOfStepOnlyForAStrayReply(c.text);
  }
}

TEST_F(CMSISDAPProtocolTest, ShortRepliesAreIndexFailures) {
  transport_.QueueReply({});
  // A reply with no status byte, or with no bytes at all, fails on indexing rather than with a
  // DeviceError.
  EXPECT_THROW(protocol_.SetSwjClock(1000), IndexOutOfRangeError);
  transport_.QueueReply({0x11});
  EXPECT_THROW(protocol_.SetSwjClock(1000), IndexOutOfRangeError);
}

TEST_F(CMSISDAPProtocolTest, ConnectReturnsThePortAndJtagTheReplyTail) {
  transport_.QueueReply({0x02, 0x01});
  // Connect returns the port the probe reports; JtagConfigure returns every byte after its status
  // byte.
  EXPECT_EQ(protocol_.Connect(1), 1);
  transport_.QueueReply({0x15, 0x00, 0x07, 0x08});
  EXPECT_EQ(protocol_.JtagConfigure(std::nullopt), (Bytes{0x07, 0x08}));
}

TEST(DAPAccessIntfTest, ExceptionsWithoutMessageNameTheirType) {
  // Exceptions built without a message give their dotted type name in what(); TypeName gives that
  // name whatever the message is.
  EXPECT_STREQ(DAPAccessIntf::TransferFaultError().what(),
               "Exception of type 'DAPAccessIntf.TransferFaultError' was thrown.");
  EXPECT_STREQ(DAPAccessIntf::TransferTimeoutError().what(),
               "Exception of type 'DAPAccessIntf.TransferTimeoutError' was thrown.");
  EXPECT_STREQ(DAPAccessIntf::TransferError().what(),
               "Exception of type 'DAPAccessIntf.TransferError' was thrown.");
  EXPECT_EQ(DAPAccessIntf::NoAckError("No ACK received").TypeName(), "DAPAccessIntf.NoAckError");
  EXPECT_EQ(DAPAccessIntf::DeviceError("x").TypeName(), "DAPAccessIntf.DeviceError");
}

}  // namespace
}  // namespace ostrella
