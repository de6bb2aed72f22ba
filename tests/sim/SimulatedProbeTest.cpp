#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"
#include "tests/common/VirtualClock.h"
#include "tests/sim/SimulatedProbe.h"

namespace ostrella::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes Exchange(SimulatedProbe& probe, const Bytes& command) {
  EXPECT_EQ(probe.Write(command), LinkResult::Ok);
  Bytes reply;
  EXPECT_EQ(probe.Read(reply), LinkResult::Ok);
  return reply;
}

Bytes Word(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

uint32_t WordAt(const Bytes& bytes, size_t at) {
  return static_cast<uint32_t>(bytes.at(at)) | static_cast<uint32_t>(bytes.at(at + 1)) << 8 |
         static_cast<uint32_t>(bytes.at(at + 2)) << 16 |
         static_cast<uint32_t>(bytes.at(at + 3)) << 24;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// DAP_Transfer request bytes: APnDP, RnW, A[3:2].
constexpr uint8_t kDpReadIdr = 0x02;
constexpr uint8_t kDpWriteCtrl = 0x04;
constexpr uint8_t kDpReadCtrl = 0x06;
constexpr uint8_t kDpWriteSelect = 0x08;
constexpr uint8_t kApWriteCsw = 0x01;
constexpr uint8_t kApWriteTar = 0x05;
constexpr uint8_t kApWriteDrw = 0x0D;
constexpr uint8_t kApReadDrw = 0x0F;
constexpr uint8_t kApReadIdr = 0x0F;  // with APBANKSEL 0xF

const std::vector<uint8_t> kRoutines = {
#include "tests/sim/asm/Routines.inc"
};

class SimulatedProbeTest : public ::testing::TestWithParam<ProbeFlavour> {
 protected:
  SimulatedProbeTest() : probe_(Preset::Stm32F103Rc, GetParam()) {}

  void Connect() {
    ASSERT_EQ(Exchange(probe_, {0x02, 0x01})[1], 0x01);
    ASSERT_TRUE(probe_.Processor().Connected());
    Exchange(probe_, {0x11, 0x00, 0x12, 0x7A, 0x00});  // 8 MHz
    ASSERT_EQ(probe_.Processor().ClockHz(), 8'000'000u);
    Exchange(probe_, {0x04, 0x00, 0x40, 0x00, 0x00, 0x00});
    Exchange(probe_, {0x12, 0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    Exchange(probe_, {0x12, 0x10, 0x9E, 0xE7});
    Exchange(probe_, {0x12, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
    const Bytes idr = Exchange(probe_, {0x05, 0x00, 0x01, kDpReadIdr});
    ASSERT_EQ(idr[1], 1);
    ASSERT_EQ(idr[2], 1);
    ASSERT_EQ(WordAt(idr, 3), 0x1BA01477u);
    const Bytes power = Exchange(probe_, Cat({{0x05, 0x00, 0x04, kDpWriteCtrl},
                                              Word(0x50000000),
                                              {kDpReadCtrl, kDpReadCtrl, kDpWriteSelect},
                                              Word(0)}));
    ASSERT_EQ(power[1], 4);
    ASSERT_EQ(power[2], 1);
    ASSERT_EQ(WordAt(power, 7) & 0xA0000000, 0xA0000000u);  // acknowledged on the second read
  }
  void WriteWord(uint32_t address, uint32_t value) {
    const Bytes reply = Transfer(Cat({{kApWriteCsw},
                                      Word(0x23000002),
                                      {kApWriteTar},
                                      Word(address),
                                      {kApWriteDrw},
                                      Word(value)}),
                                 3);
    ASSERT_EQ(reply[2], 1);
  }
  uint32_t ReadWord(uint32_t address) {
    const Bytes reply = Transfer(
        Cat({{kApWriteCsw}, Word(0x23000002), {kApWriteTar}, Word(address), {kApReadDrw}}), 3);
    EXPECT_EQ(reply[2], 1);
    return WordAt(reply, 3);
  }
  Bytes Transfer(const Bytes& requests, uint8_t count) {
    return Exchange(probe_, Cat({{0x05, 0x00, count}, requests}));
  }
  // DAP_SWJ_Pins: the levels read back.
  uint8_t Pins(uint8_t output, uint8_t select) {
    return Exchange(probe_, {0x10, output, select, 0x00, 0x00, 0x00, 0x00})[1];
  }
  // The core halted with the checksum routine loaded and its registers set for a call over
  // 100 words (0 to 99), the word size set in CSW: resuming runs it to its breakpoint.
  void PrepareChecksumCall() {
    WriteWord(kDhcsr, 0xA05F0003);
    ASSERT_NE(ReadWord(kDhcsr) & kSHalt, 0u);
    for (size_t i = 0; i < kRoutines.size(); i += 4) {
      WriteWord(0x20000000 + static_cast<uint32_t>(i), WordAt(kRoutines, i));
    }
    for (uint32_t i = 0; i < 100; ++i) WriteWord(0x20001000 + 4 * i, i);
    auto set_register = [&](uint32_t regsel, uint32_t value) {
      WriteWord(kDcrdr, value);
      WriteWord(kDcrsr, 0x10000 | regsel);
    };
    set_register(0, 0x20001000);
    set_register(1, 100);
    set_register(13, 0x20008000);
    set_register(15, 0x20000000);
    set_register(16, 0x01000000);
  }

  static constexpr uint32_t kDhcsr = 0xE000EDF0;
  static constexpr uint32_t kDcrsr = 0xE000EDF4;
  static constexpr uint32_t kDcrdr = 0xE000EDF8;
  static constexpr uint32_t kSHalt = 1u << 17;

  SimulatedProbe probe_;
};

TEST_P(SimulatedProbeTest, DapInfoAnswersLikeTheReferenceFirmware) {
  const bool bulk = GetParam() == ProbeFlavour::Bulk;
  const Bytes vendor = Exchange(probe_, {0x00, 0x01});
  EXPECT_EQ(vendor.size(), bulk ? 11u : 64u);  // HID replies fill the report
  EXPECT_EQ(vendor[1], 9);                     // "Ostrella" and its NUL
  EXPECT_EQ(std::string(vendor.begin() + 2, vendor.begin() + 10), "Ostrella");
  EXPECT_EQ(vendor[10], 0);
  const Bytes size = Exchange(probe_, {0x00, 0xFF});
  EXPECT_EQ(size[1], 2);
  EXPECT_EQ(size[2] | size[3] << 8, bulk ? 512 : 64);
  EXPECT_EQ(Exchange(probe_, {0x00, 0xFE})[2], bulk ? 8 : 4);
  EXPECT_EQ(Exchange(probe_, {0x00, 0x06})[1], 0);  // no target device name
  EXPECT_EQ(Exchange(probe_, {0x00, 0x42})[1], 0);  // unknown id
  EXPECT_EQ(Exchange(probe_, {0x42})[0], 0xFF);     // unknown command

  // Protocol 2.1 defines a second capabilities byte; SWD and atomic commands in the first.
  const Bytes capabilities = Exchange(probe_, {0x00, 0xF0});
  EXPECT_EQ(Bytes(capabilities.begin() + 1, capabilities.begin() + 4), (Bytes{2, 0x11, 0x00}));
  // Items of what the probe does not have give no information: the test domain timer, the
  // UART buffers, and the SWO buffer without SWO.
  for (const uint8_t absent : {0xF1, 0xFB, 0xFC, 0xFD}) {
    EXPECT_EQ(Exchange(probe_, {0x00, absent})[1], 0) << int{absent};
  }
  DapProcessor::Config& settings = probe_.Processor().MutableSettings();
  settings.capabilities = 0x05;  // SWD and SWO over UART
  const Bytes swo = Exchange(probe_, {0x00, 0xFD});
  EXPECT_EQ(swo[1], 4);
  EXPECT_EQ(WordAt(swo, 2), settings.swo_buffer_size);
  settings.protocol_version = "2.0.0";
  const Bytes older = Exchange(probe_, {0x00, 0xF0});
  EXPECT_EQ(Bytes(older.begin() + 1, older.begin() + 3), (Bytes{1, 0x05}));

  probe_.Processor().MutableSettings().info_overrides[0xFF] = {0x00};
  probe_.Processor().MutableSettings().info_overrides[0xFE] = {0x04, 0x01};
  EXPECT_EQ(Exchange(probe_, {0x00, 0xFF})[1], 0);
  const Bytes malformed = Exchange(probe_, {0x00, 0xFE});
  EXPECT_EQ(malformed[1], 4);
  EXPECT_EQ(malformed[2], 1);
}

TEST_P(SimulatedProbeTest, PostedApReadsComeBackInOrder) {
  Connect();
  for (uint32_t i = 0; i < 6; ++i) probe_.Chip().WriteWord(0x20000000 + 4 * i, 0x1000 + i);
  const Bytes reply = Transfer(Cat({{kApWriteCsw},
                                    Word(0x23000012),
                                    {kApWriteTar},
                                    Word(0x20000000),
                                    {kApReadDrw, kApReadDrw, kApReadDrw, kDpReadIdr, kApReadDrw}}),
                               7);
  ASSERT_EQ(reply[1], 7);
  ASSERT_EQ(reply[2], 1);
  EXPECT_EQ(WordAt(reply, 3), 0x1000u);
  EXPECT_EQ(WordAt(reply, 7), 0x1001u);
  EXPECT_EQ(WordAt(reply, 11), 0x1002u);
  EXPECT_EQ(WordAt(reply, 15), 0x1BA01477u);
  EXPECT_EQ(WordAt(reply, 19), 0x1003u);
}

TEST_P(SimulatedProbeTest, TransferStopsBeforeAReadWhoseWordWouldNotFit) {
  Connect();
  const size_t packet = probe_.Config().dap.packet_size;
  const size_t fit = (packet - 3) / 4;  // words after the command, count and response bytes
  for (uint32_t i = 0; i <= fit; ++i) probe_.Chip().WriteWord(0x20000000 + 4 * i, 0x5000 + i);
  using Words = std::vector<uint32_t>;
  auto ap_words = [](size_t n) {
    Words words;
    for (uint32_t i = 0; i < n; ++i) words.push_back(0x5000 + i);
    return words;
  };
  auto cat = [](Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const uint32_t idr = 0x1BA01477;
  struct Case {
    const char* name;
    Bytes requests;
    size_t requested;
    size_t done;
    Words data;
    size_t ap_reads;  // made, so TAR moves past them and no further
  };
  const Case cases[] = {
      {"AP reads that just fill the reply", Bytes(fit, kApReadDrw), fit, fit, ap_words(fit), fit},
      {"one AP read too many", Bytes(fit + 1, kApReadDrw), fit + 1, fit, ap_words(fit), fit},
      {"DP reads that just fill the reply", Bytes(fit, kDpReadIdr), fit, fit, Words(fit, idr), 0},
      {"one DP read too many", Bytes(fit + 1, kDpReadIdr), fit + 1, fit, Words(fit, idr), 0},
      {"an AP read after a DP read that fills the reply",
       Cat({Bytes(fit - 1, kApReadDrw), {kDpReadIdr, kApReadDrw}}), fit + 1, fit,
       cat(ap_words(fit - 1), {idr}), fit - 1},
      {"a DP read after AP reads that fill the reply", Cat({Bytes(fit, kApReadDrw), {kDpReadIdr}}),
       fit + 1, fit, ap_words(fit), fit},
      {"a write after AP reads that fill the reply",
       Cat({Bytes(fit, kApReadDrw), {kApWriteCsw}, Word(0x23000012)}), fit + 1, fit + 1,
       ap_words(fit), fit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer(Cat({{kApWriteCsw}, Word(0x23000012), {kApWriteTar}, Word(0x20000000)}), 2);
    const Bytes reply = Transfer(c.requests, static_cast<uint8_t>(c.requested));
    ASSERT_LE(reply.size(), packet);
    EXPECT_EQ(reply[1], c.done);
    EXPECT_EQ(reply[2], 1);
    ASSERT_GE(reply.size(), 3 + 4 * c.data.size());
    for (size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(WordAt(reply, 3 + 4 * i), c.data[i]) << i;
    // HID replies fill the report; bulk replies end after their data.
    EXPECT_EQ(reply.size(), GetParam() == ProbeFlavour::Bulk ? 3 + 4 * c.data.size() : packet);
    const Bytes tar = Transfer({0x07}, 1);  // AP read of TAR
    EXPECT_EQ(WordAt(tar, 3), 0x20000000 + 4 * c.ap_reads);
  }
}

TEST_P(SimulatedProbeTest, TransferBlockMovesWordsAndChecksTheLastWrite) {
  Connect();
  Transfer(Cat({{kApWriteCsw}, Word(0x23000012), {kApWriteTar}, Word(0x20000100)}), 2);
  Bytes block = {0x06, 0x00, 0x0E, 0x00, kApWriteDrw};
  for (uint32_t i = 0; i < 14; ++i) block = Cat({block, Word(0xC0DE0000 + i)});
  const Bytes written = Exchange(probe_, block);
  EXPECT_EQ(written[1] | written[2] << 8, 14);
  EXPECT_EQ(written[3], 1);
  for (uint32_t i = 0; i < 14; ++i)
    EXPECT_EQ(probe_.Chip().ReadWord(0x20000100 + 4 * i), 0xC0DE0000 + i);

  Transfer(Cat({{kApWriteTar}, Word(0x20000100)}), 1);
  const Bytes read = Exchange(probe_, {0x06, 0x00, 0x0E, 0x00, kApReadDrw});
  ASSERT_EQ(read[1] | read[2] << 8, 14);
  EXPECT_EQ(read[3], 1);
  for (uint32_t i = 0; i < 14; ++i) EXPECT_EQ(WordAt(read, 4 + 4 * i), 0xC0DE0000 + i);
  // The reply never outgrows the packet: a read of more words than fit stops short.
  const Bytes too_many = Exchange(probe_, {0x06, 0x00, 0xFF, 0x00, kApReadDrw});
  EXPECT_EQ(too_many[1] | too_many[2] << 8, GetParam() == ProbeFlavour::Bulk ? 127 : 15);
}

TEST_P(SimulatedProbeTest, WaitIsRetriedAndAFaultStopsTheTransfer) {
  Connect();
  SwDp& dp = probe_.Chip().Dp();
  dp.InjectFault({kAckWait, false, dp.Transfers() + 1, std::nullopt, 3});
  Bytes reply = Transfer({kDpReadIdr}, 1);
  EXPECT_EQ(reply[1], 1);
  EXPECT_EQ(reply[2], 1);

  Exchange(probe_, {0x04, 0x00, 0x02, 0x00, 0x00, 0x00});  // two retries only
  dp.InjectFault({kAckWait, false, dp.Transfers() + 2, std::nullopt, -1});
  reply = Transfer({kDpReadIdr, kDpReadIdr, kDpReadIdr}, 3);
  EXPECT_EQ(reply[1], 1);
  EXPECT_EQ(reply[2], 2);
  dp.ClearFaults();

  Transfer(Cat({{kApWriteCsw}, Word(0x23000012), {kApWriteTar}, Word(0x30000000)}), 2);
  reply = Transfer({kApReadDrw, kDpReadIdr}, 2);  // the bus error shows on the RDBUFF read
  EXPECT_EQ(reply[1], 1);
  EXPECT_EQ(reply[2], 4);
  reply = Transfer({kDpReadCtrl}, 1);
  EXPECT_NE(WordAt(reply, 3) & 0x20, 0u);
  EXPECT_EQ(Exchange(probe_, Cat({{0x08, 0x00}, Word(0x1E)}))[1], 0);  // DAP_WriteABORT
  EXPECT_EQ(Transfer({kDpReadCtrl}, 1)[2], 1);
}

TEST_P(SimulatedProbeTest, ValueMatchPollsUntilTheValueShowsOrTheRetriesRunOut) {
  Connect();
  probe_.Chip().WriteWord(0x20000000, 0x5);
  Transfer(Cat({{kApWriteCsw}, Word(0x23000002), {kApWriteTar}, Word(0x20000000)}), 2);
  Bytes reply = Transfer(Cat({{0x20}, Word(0xF), {0x1F}, Word(0x5)}), 2);  // mask, then match
  EXPECT_EQ(reply[1], 2);
  EXPECT_EQ(reply[2], 1);
  Exchange(probe_, {0x04, 0x00, 0x40, 0x00, 0x03, 0x00});
  reply = Transfer(Cat({{0x1F}, Word(0x6)}), 1);
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(reply[2], 0x11);  // OK with value mismatch
}

// The checksum routine loaded, called and read back entirely through CMSIS-DAP commands, while
// the host sleeps in between as a debugger polling a flash algorithm does.
TEST_P(SimulatedProbeTest, ARoutineRunsToItsBreakpointWhileTheHostWaits) {
  Connect();
  PrepareChecksumCall();
  WriteWord(kDhcsr, 0xA05F0001);
  SleepFor(10ms);
  ASSERT_NE(ReadWord(kDhcsr) & kSHalt, 0u);
  WriteWord(kDcrsr, 0);
  ASSERT_NE(ReadWord(kDhcsr) & (1u << 16), 0u);
  EXPECT_EQ(ReadWord(kDcrdr), 4950u);
  EXPECT_EQ(ReadWord(0x20001000 + 400), 4950u);
  EXPECT_EQ(ReadWord(0xE000ED30) & 0x2, 0x2u);  // DFSR.BKPT
}

// Within one packet the target keeps pace with the probe: the routine resumed at its start
// has ended by a DHCSR read made after a DAP_Delay, and not without it.
TEST_P(SimulatedProbeTest, TimeInsideAPacketReachesTheTarget) {
  Connect();
  PrepareChecksumCall();
  const struct {
    uint16_t delay_us;
    uint32_t halted;
  } cases[] = {{0, 0}, {1000, kSHalt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay_us);
    WriteWord(kDhcsr, 0xA05F0003);
    WriteWord(kDcrdr, 0x20000000);
    WriteWord(kDcrsr, 0x10000 | 15);
    const Bytes reply = Exchange(
        probe_,
        Cat({{0x7F, 3, 0x05, 0x00, 0x02, kApWriteTar},
             Word(kDhcsr),
             {kApWriteDrw},
             Word(0xA05F0001),
             {0x09, static_cast<uint8_t>(c.delay_us), static_cast<uint8_t>(c.delay_us >> 8)},
             {0x05, 0x00, 0x02, kApWriteTar},
             Word(kDhcsr),
             {kApReadDrw}}));
    ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 9),
              (Bytes{0x7F, 3, 0x05, 2, 1, 0x09, 0x00, 0x05, 2}));
    ASSERT_EQ(reply[9], 1);
    EXPECT_EQ(WordAt(reply, 10) & kSHalt, c.halted);
  }
}

// DAP_ExecuteCommands runs its commands in order and answers them in one reply. A transfer
// that stops early still gives up all its requests, so the command after it is read right.
TEST_P(SimulatedProbeTest, ExecuteCommandsAnswersEveryCommandInOneReply) {
  Connect();
  SwDp& dp = probe_.Chip().Dp();
  dp.InjectFault({kAckFault, false, dp.Transfers() + 2, std::nullopt, 1});
  const Bytes reply = Exchange(probe_, Cat({{0x7F, 4, 0x00, 0xFE},
                                            {0x05, 0x00, 0x01, kDpReadIdr},
                                            {0x05, 0x00, 0x02, kDpReadIdr, kDpWriteSelect},
                                            Word(0),
                                            {0x01, 0x00, 0x01}}));
  const uint8_t count = GetParam() == ProbeFlavour::Bulk ? 8 : 4;
  EXPECT_EQ(
      Bytes(reply.begin(), reply.begin() + 17),
      Cat({{0x7F, 4, 0x00, 1, count, 0x05, 1, 1}, Word(0x1BA01477), {0x05, 0, 4, 0x01, 0x00}}));
  // They do not nest.
  const Bytes nested = Exchange(probe_, {0x7F, 1, 0x7F, 0x00});
  EXPECT_EQ(Bytes(nested.begin(), nested.begin() + 3), (Bytes{0x7F, 1, 0xFF}));
}

// DAP_QueueCommands packets wait in the probe's buffers without a reply until a packet of
// another command comes; then every queued packet answers, as DAP_ExecuteCommands, in order.
TEST_P(SimulatedProbeTest, QueuedPacketsAnswerWhenAnotherCommandComes) {
  Connect();
  Bytes reply;
  EXPECT_EQ(probe_.Write(Bytes{0x7E, 1, 0x00, 0xFE}), LinkResult::Ok);
  EXPECT_EQ(probe_.Write(Bytes{0x7E, 1, 0x05, 0x00, 0x01, kDpReadIdr}), LinkResult::Ok);
  EXPECT_EQ(probe_.Read(reply), LinkResult::Timeout);
  EXPECT_EQ(probe_.QueuedPackets(), 2u);
  EXPECT_EQ(probe_.Write(Bytes{0x00, 0xFF}), LinkResult::Ok);
  const uint8_t count = GetParam() == ProbeFlavour::Bulk ? 8 : 4;
  ASSERT_EQ(probe_.Read(reply), LinkResult::Ok);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 5), (Bytes{0x7F, 1, 0x00, 1, count}));
  ASSERT_EQ(probe_.Read(reply), LinkResult::Ok);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 9),
            Cat({{0x7F, 1, 0x05, 1, 1}, Word(0x1BA01477)}));
  ASSERT_EQ(probe_.Read(reply), LinkResult::Ok);
  EXPECT_EQ(reply[0], 0x00);
  EXPECT_EQ(reply[1], 2);
  EXPECT_EQ(probe_.Read(reply), LinkResult::Timeout);

  // Queued packets hold their buffers: with all of them queued the probe takes nothing more.
  for (uint8_t i = 0; i < count; ++i) {
    EXPECT_EQ(probe_.Write(Bytes{0x7E, 1, 0x00, 0xFE}), LinkResult::Ok);
  }
  EXPECT_EQ(probe_.Write(Bytes{0x00, 0xFF}), LinkResult::Timeout);
}

TEST_P(SimulatedProbeTest, ValueMatchStartsWithAZeroMaskAndReportsAMismatchEvenOnWaitOrFault) {
  Connect();
  constexpr uint8_t kMatchIdr = kDpReadIdr | 0x10;
  // No mask written yet: every value reads as 0 for the compare.
  Bytes reply = Transfer(Cat({{kMatchIdr}, Word(0)}), 1);
  EXPECT_EQ(reply[1], 1);
  EXPECT_EQ(reply[2], 0x01);
  reply = Transfer(Cat({{kMatchIdr}, Word(0x1BA01477)}), 1);
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(reply[2], 0x11);

  Transfer(Cat({{0x20}, Word(0xFFFFFFFF)}), 1);
  Exchange(probe_, {0x04, 0x00, 0x00, 0x00, 0x03, 0x00});  // no WAIT retries, 3 match retries
  SwDp& dp = probe_.Chip().Dp();
  const struct {
    const char* name;
    uint8_t ack;
    uint64_t on_read;  // which read of the match fails
    uint32_t match;
    uint8_t response;
  } cases[] = {
      {"WAIT after a read that did not match", kAckWait, 2, 0x12345678, 0x12},
      {"FAULT after a read that did not match", kAckFault, 2, 0x12345678, 0x14},
      {"WAIT after a read that matched nothing yet", kAckWait, 1, 0, 0x02},
      {"WAIT before any read, the value not 0", kAckWait, 1, 0x12345678, 0x12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dp.InjectFault({c.ack, false, dp.Transfers() + c.on_read, std::nullopt, 1});
    reply = Transfer(Cat({{kMatchIdr}, Word(c.match)}), 1);
    EXPECT_EQ(reply[1], 0);
    EXPECT_EQ(reply[2], c.response);
  }
}

// DAP_SWJ_Pins reads back the levels on the pins: SWDIO as the last sequence or transfer left
// it, TDO pulled high, bits 4 and 6 (no pins) clear whatever was asked.
TEST_P(SimulatedProbeTest, SwjPinsReadsBackThePinLevels) {
  Connect();
  EXPECT_EQ(Pins(0, 0), 0xAF);
  Exchange(probe_, {0x12, 8, 0x7F});  // last bit low
  EXPECT_EQ(Pins(0, 0), 0xAD);
  Exchange(probe_, {0x12, 3, 0x04});  // last bit high
  EXPECT_EQ(Pins(0, 0), 0xAF);
  Exchange(probe_, {0x1D, 1, 0x05, 0x0F});  // DAP_SWD_Sequence, 5 bits out, last bit low
  EXPECT_EQ(Pins(0, 0), 0xAD);
  Transfer({kDpReadIdr}, 1);  // a transfer leaves SWDIO high
  EXPECT_EQ(Pins(0, 0), 0xAF);
  EXPECT_EQ(Pins(0xFF, 0xFF), 0xAF);
  EXPECT_EQ(Pins(0x00, 0x27), 0x88);  // SWCLK, SWDIO, TDI and nTRST low

  // DAP_Connect lets go of an nRESET the probe held low; a reset held by someone else stays.
  EXPECT_EQ(Pins(0x00, 0x80) & 0x80, 0);
  EXPECT_EQ(probe_.Chip().Core().GetState(), CortexCore::State::HeldInReset);
  EXPECT_EQ(Exchange(probe_, {0x02, 0x01})[1], 1);
  EXPECT_NE(probe_.Chip().Core().GetState(), CortexCore::State::HeldInReset);
  EXPECT_EQ(Pins(0, 0), 0x8B);  // SWCLK, SWDIO and nRESET high; TDI and nTRST still low
  probe_.Chip().SetResetPin(true);
  EXPECT_EQ(Exchange(probe_, {0x02, 0x01})[1], 1);
  EXPECT_EQ(probe_.Chip().Core().GetState(), CortexCore::State::HeldInReset);
  EXPECT_EQ(Pins(0, 0) & 0x80, 0);
}

TEST_P(SimulatedProbeTest, SmallCommandsAnswerAsTheFirmwareDoes) {
  Connect();
  const struct {
    const char* name;
    Bytes command;
    Bytes reply;
  } cases[] = {
      {"host status: connect indicator", {0x01, 0x00, 0x01}, {0x01, 0x00}},
      {"host status: running indicator", {0x01, 0x01, 0x00}, {0x01, 0x00}},
      {"host status: unknown indicator", {0x01, 0x02, 0x01}, {0x01, 0xFF}},
      {"JTAG configure without JTAG", {0x15, 0x01, 0x04}, {0x15, 0xFF}},
      // 3, 12 and 64 input cycles: a partial byte keeps its bits at the bottom.
      {"SWD sequence input",
       {0x1D, 3, 0x83, 0x8C, 0x80},
       Cat({{0x1D, 0x00, 0x07, 0xFF, 0x0F}, Bytes(8, 0xFF)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes reply = Exchange(probe_, c.command);
    ASSERT_GE(reply.size(), c.reply.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<long>(c.reply.size())), c.reply);
  }
  probe_.Processor().MutableSettings().capabilities |= 0x02;  // JTAG
  EXPECT_EQ(Exchange(probe_, {0x15, 0x01, 0x04})[1], 0x00);
}

// Commands the product does not send, answered as Arm's reference firmware answers them.
TEST_P(SimulatedProbeTest, RarerCommandsAnswerAsTheReferenceFirmwareDoes) {
  const uint8_t count = GetParam() == ProbeFlavour::Bulk ? 8 : 4;
  SwDp& dp = probe_.Chip().Dp();
  auto every_transfer = [&dp](uint8_t ack) {
    return [&dp, ack] { dp.InjectFault({ack, false, dp.Transfers() + 1, std::nullopt, -1}); };
  };
  const struct {
    const char* name;
    std::function<void()> before;
    Bytes command;
    Bytes reply;
    // SWD transfers the command makes.
    uint64_t transfers;
    std::function<void()> after;
  } cases[] = {
      // A probe without JTAG refuses them, with their command byte.
      {"JTAG sequence without JTAG", nullptr, {0x14, 0x01, 0x08, 0xFF}, {0x14, 0xFF}, 0, nullptr},
      {"JTAG IDCODE without JTAG", nullptr, {0x16, 0x00}, {0x16, 0xFF}, 0, nullptr},
      // DAP_TransferAbort is a packet of its own, not a command among others.
      {"transfer abort inside execute commands",
       nullptr,
       {0x7F, 2, 0x07, 0x00, 0xFE},
       {0x7F, 2, 0xFF, 0x00, 0x01, count},
       0,
       nullptr},
      // One transfer, no WAIT retries, and success whatever the target answered.
      {"write ABORT answered WAIT",
       every_transfer(kAckWait),
       Cat({{0x08, 0x00}, Word(0x1E)}),
       {0x08, 0x00},
       1,
       [&dp] { dp.ClearFaults(); }},
      {"write ABORT answered FAULT",
       every_transfer(kAckFault),
       Cat({{0x08, 0x00}, Word(0x1E)}),
       {0x08, 0x00},
       1,
       [&dp] { dp.ClearFaults(); }},
      // A port the probe does not have: the SWD connection stays, and transfers still run.
      {"connect to JTAG without JTAG",
       nullptr,
       {0x02, 0x02},
       {0x02, 0x00},
       0,
       [this] {
         EXPECT_TRUE(probe_.Processor().Connected());
         EXPECT_EQ(Transfer({kDpReadIdr}, 1)[2], 1);
       }},
      // The pins go back to inputs: an nRESET the probe held low is let go.
      {"disconnect",
       [this] { EXPECT_EQ(Pins(0x00, 0x80) & 0x80, 0); },
       {0x03},
       {0x03, 0x00},
       0,
       [this] {
         EXPECT_FALSE(probe_.Processor().Connected());
         EXPECT_EQ(Pins(0, 0) & 0x80, 0x80);
         EXPECT_NE(probe_.Chip().Core().GetState(), CortexCore::State::HeldInReset);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    if (c.before) c.before();
    const uint64_t transfers_before = dp.Transfers();
    const Bytes reply = Exchange(probe_, c.command);
    EXPECT_EQ(dp.Transfers() - transfers_before, c.transfers);
    ASSERT_GE(reply.size(), c.reply.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<long>(c.reply.size())), c.reply);
    if (c.after) c.after();
  }
}

TEST_P(SimulatedProbeTest, ApIdentificationThroughTheBank) {
  Connect();
  const Bytes reply = Transfer(Cat({{kDpWriteSelect}, Word(0x000000F0), {kApReadIdr}}), 2);
  ASSERT_EQ(reply[2], 1);
  EXPECT_EQ(WordAt(reply, 3), 0x14770011u);
}

TEST_P(SimulatedProbeTest, TheProbeHoldsOnlyItsPacketCountAndTransferAbortHasNoReply) {
  const int count = GetParam() == ProbeFlavour::Bulk ? 8 : 4;
  for (int i = 0; i < count; ++i) EXPECT_EQ(probe_.Write(Bytes{0x00, 0x01}), LinkResult::Ok);
  EXPECT_EQ(probe_.Write(Bytes{0x00, 0x02}), LinkResult::Timeout);
  EXPECT_EQ(probe_.Counters().refused_writes, 1u);
  Bytes reply;
  for (int i = 0; i < count; ++i) EXPECT_EQ(probe_.Read(reply), LinkResult::Ok);
  EXPECT_EQ(probe_.Read(reply), LinkResult::Timeout);
  EXPECT_EQ(probe_.Write(Bytes{0x07}), LinkResult::Ok);
  EXPECT_EQ(probe_.PendingReplies(), 0u);
}

TEST_P(SimulatedProbeTest, EachExchangeCostsItsRoundTripPlusTheWireTime) {
  const auto trip = GetParam() == ProbeFlavour::Bulk ? 125us : 1000us;
  probe_.ResetCounters();
  const auto before = TestClock().Now();
  Exchange(probe_, {0x00, 0x01});
  EXPECT_EQ(TestClock().Now() - before, trip);

  Exchange(probe_, {0x11, 0x40, 0x42, 0x0F, 0x00});  // 1 MHz: a microsecond a bit
  const auto start = TestClock().Now();
  Exchange(probe_, {0x12, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // 256 bits
  EXPECT_EQ(TestClock().Now() - start, trip + 256us);
  Exchange(probe_, {0x09, 0xE8, 0x03});  // DAP_Delay 1000 us
  const ProbeCounters counters = probe_.Counters();
  EXPECT_EQ(counters.packets_written, 4u);
  EXPECT_EQ(counters.packets_read, 4u);
  EXPECT_EQ(counters.bytes_written, 2u + 5u + 34u + 3u);
  EXPECT_EQ(counters.modelled_time, 4 * trip + 256us + 1000us);
}

TEST_P(SimulatedProbeTest, RepliesCanBeDamagedAndTheLinkCanFail) {
  probe_.CorruptReply({ReplyFault::Kind::WrongCommand, std::nullopt, uint8_t{0x00}, 0});
  EXPECT_EQ(Exchange(probe_, {0x00, 0x01})[0], 0x80);
  probe_.CorruptReply({ReplyFault::Kind::Truncate, std::nullopt, uint8_t{0x00}, 2});
  const Bytes shortened = Exchange(probe_, {0x00, 0x01});
  if (GetParam() == ProbeFlavour::Bulk) {
    EXPECT_EQ(shortened.size(), 2u);
  } else {
    // A HID report keeps its size, filled from the firmware's buffer.
    ASSERT_EQ(shortened.size(), 64u);
    EXPECT_NE(std::string(shortened.begin() + 2, shortened.begin() + 10), "Ostrella");
  }

  probe_.FailWrites(LinkResult::IoError);
  EXPECT_EQ(probe_.Write(Bytes{0x00, 0x01}), LinkResult::IoError);
  probe_.DropNextReply();
  EXPECT_EQ(probe_.Write(Bytes{0x00, 0x01}), LinkResult::Ok);
  Bytes reply;
  EXPECT_EQ(probe_.Read(reply), LinkResult::Timeout);
  probe_.Unplug();
  EXPECT_EQ(probe_.Write(Bytes{0x00, 0x01}), LinkResult::Disconnected);
  EXPECT_EQ(probe_.Read(reply), LinkResult::Disconnected);
  probe_.Plug();
  EXPECT_EQ(Exchange(probe_, {0x00, 0x01})[0], 0x00);
}

TEST_P(SimulatedProbeTest, NResetHoldsTheChipInReset) {
  Connect();
  EXPECT_EQ(Exchange(probe_, {0x10, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00})[1] & 0x80, 0);
  EXPECT_EQ(probe_.Chip().Core().GetState(), CortexCore::State::HeldInReset);
  EXPECT_EQ(Exchange(probe_, {0x10, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00})[1] & 0x80, 0x80);
  EXPECT_NE(probe_.Chip().Core().GetState(), CortexCore::State::HeldInReset);
  const Bytes reset = Exchange(probe_, {0x0A});
  EXPECT_EQ(reset[1], 0);
  EXPECT_EQ(reset[2], 0);  // the reference firmware has no device-specific reset
}

TEST_P(SimulatedProbeTest, TheDapInterfaceCarriesPacketsAndReportsFailures) {
  auto dap = probe_.CreateDapInterface();
  EXPECT_EQ(dap->IsBulk(), GetParam() == ProbeFlavour::Bulk);
  EXPECT_EQ(dap->Vid(), 0x0D28);
  EXPECT_NE(dap->ProductName().find("CMSIS-DAP"), std::string::npos);
  EXPECT_THROW(dap->Write({0x00, 0x01}), InvalidOperationError);
  dap->Open();
  dap->Write({0x00, 0x01});
  EXPECT_EQ(dap->Read()[1], 9);
  EXPECT_THROW(dap->Write(Bytes(65, 0)), ArgumentError);
  const auto before = TestClock().Now();
  EXPECT_THROW(dap->Read(), TimeoutError);
  EXPECT_GE(TestClock().Now() - before, 5s);
  probe_.Unplug();
  EXPECT_THROW(dap->Write({0x00, 0x01}), IoError);
}

INSTANTIATE_TEST_SUITE_P(Flavours, SimulatedProbeTest,
                         ::testing::Values(ProbeFlavour::Hid, ProbeFlavour::Bulk),
                         [](const auto& flavour) {
                           return flavour.param == ProbeFlavour::Hid ? std::string("Hid")
                                                                     : std::string("Bulk");
                         });

}  // namespace
}  // namespace ostrella::sim

namespace ostrella::sim {
namespace {

// A HID reply fills its report with what the firmware's buffer held: never zeros a host could
// take for data, and the same bytes for the same seed.
TEST(SimulatedProbeReportTest, HidReportsEndInNonZeroBytesFromTheSeed) {
  auto reply_with = [](uint32_t seed) {
    ProbeConfig config = ProbeConfig::For(ProbeFlavour::Hid);
    config.report_fill_seed = seed;
    SimulatedProbe probe(PresetConfig(Preset::Stm32F103Rc), config);
    return Exchange(probe, {0x00, 0xFE});
  };
  const Bytes first = reply_with(1);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 3), (Bytes{0x00, 1, 4}));
  for (size_t i = 3; i < first.size(); ++i) EXPECT_NE(first[i], 0) << i;
  EXPECT_EQ(reply_with(1), first);
  EXPECT_NE(reply_with(2), first);
}

TEST(SimulatedProbeReportTest, AZeroLengthBulkPacketGetsNoReply) {
  SimulatedProbe probe(Preset::Stm32F103Rc, ProbeFlavour::Bulk);
  EXPECT_EQ(probe.Write(Bytes{}), LinkResult::Ok);
  Bytes reply;
  EXPECT_EQ(probe.Read(reply), LinkResult::Timeout);
  EXPECT_EQ(Exchange(probe, {0x00, 0xFE})[2], 8);
}

// Half a megabyte through the probe and back, 1 KiB at a time as a debugger must (TAR wraps at
// 1 KiB), in packets as large as the flavour allows.
TEST(SimulatedProbeBulkDataTest, HalfAMegabyteSurvivesTheRoundTrip) {
  for (const ProbeFlavour flavour : {ProbeFlavour::Hid, ProbeFlavour::Bulk}) {
    SimulatedProbe probe(Preset::Stm32H743, flavour);
    const size_t words_per_packet = (probe.Config().dap.packet_size - 5) / 4;
    auto exchange = [&](const Bytes& command) {
      EXPECT_EQ(probe.Write(command), LinkResult::Ok);
      Bytes reply;
      EXPECT_EQ(probe.Read(reply), LinkResult::Ok);
      return reply;
    };
    exchange({0x02, 0x01});
    exchange({0x12, 0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    exchange({0x12, 0x10, 0x9E, 0xE7});
    exchange({0x12, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
    // Power-up is acknowledged on the second CTRL/STAT read.
    exchange(Cat({{0x05, 0x00, 0x06, 0x02, 0x04},
                  Word(0x50000000),
                  {0x06, 0x06, 0x08},
                  Word(0),
                  {0x01},
                  Word(0x23000012)}));
    constexpr uint32_t kBase = 0x24000000;
    constexpr uint32_t kWords = 512 * 1024 / 4;
    for (uint32_t pass = 0; pass < 2; ++pass) {
      const bool write = pass == 0;
      for (uint32_t word = 0; word < kWords;) {
        const uint32_t address = kBase + word * 4;
        exchange(Cat({{0x05, 0x00, 0x01, 0x05}, Word(address)}));
        const uint32_t in_window = (0x400 - (address & 0x3FF)) / 4;
        const uint32_t count =
            std::min<uint32_t>({in_window, static_cast<uint32_t>(words_per_packet), kWords - word});
        Bytes command = {0x06, 0x00, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                         static_cast<uint8_t>(write ? 0x0D : 0x0F)};
        if (write) {
          for (uint32_t i = 0; i < count; ++i)
            command = Cat({command, Word((word + i) * 2654435761u)});
        }
        const Bytes reply = exchange(command);
        ASSERT_EQ(reply[1] | reply[2] << 8, static_cast<int>(count));
        ASSERT_EQ(reply[3], 1);
        if (!write) {
          for (uint32_t i = 0; i < count; ++i) {
            ASSERT_EQ(WordAt(reply, 4 + 4 * i), (word + i) * 2654435761u) << std::hex << address;
          }
        }
        word += count;
      }
    }
  }
}

}  // namespace
}  // namespace ostrella::sim
