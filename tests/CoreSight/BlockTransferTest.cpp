/*
 * Checks MEM-AP block transfers. Word blocks must be split where TAR auto-increment wraps, and go
 * out as DAP_TransferBlock packets with a single CSW write. Failures must carry the probe's error
 * as their cause, and unaligned byte writes may use narrow accesses only at the edges. Each test
 * builds port 0 through MakePort, then checks both the fake's memory and the TAR writes in its
 * log.
 */
#include <exception>
#include <memory>
#include <numeric>

#include <gtest/gtest.h>

#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/MEM_AP.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "tests/CoreSight/CoreSightFixture.h"

namespace ostrella {
namespace {

using test::CoreSightFixture;
using test::FakeSwdTarget;
using Strings = std::vector<std::string>;

class BlockTransferTest : public CoreSightFixture {
 protected:
  // A port whose TAR auto-increment page is `page` bytes (the IDR decides what we assume).
  void MakePort(uint32_t page) {
    FakeSwdTarget::Ap ap;
    // The port takes its page from the IDR, while the fake wraps TAR at ap.page. The two must
    // agree, or the port would split blocks where the fake does not wrap.
    ap.idr = page == 4096 ? 0x24770011 : 0x04770001;
    ap.page = page;
    target_->aps[0] = ap;
    Bring();
    port_ = AccessPort::Create(*dp_, std::make_shared<APv1Address>(0));
    dp_->Flush();
    target_->ClearLog();
  }

  // Keeps the value of each write to AP register 0x04 (TAR). Each piece of a block starts with one
  // TAR write, so the list shows where the block was split.
  Strings TarWrites() const {
    Strings tars;
    for (const auto& access : target_->Accesses()) {
      if (access.rfind("W AP0 04 ", 0) == 0) tars.push_back(access.substr(9));
    }
    return tars;
  }

  std::unique_ptr<AccessPort> port_;
};

TEST_F(BlockTransferTest, BlocksAreSplitAtTheAutoIncrementPage) {
  struct Case {
    const char* name;
    uint32_t page;
    uint32_t address;
    size_t count;
    Strings tars;
  };
  // 0x200003F0 is 16 bytes, or 4 words, below 0x20000400. With 1 KiB pages the other 296 words
  // fill one 256-word page and leave 40 starting at 0x20000800. With 4 KiB pages all 296 fit
  // before 0x20002000.
  const Case cases[] = {
      {"16 bytes below a 1 KiB boundary: 4, 256 and 40 words",
       1024,
       0x200003F0,
       300,
       {"200003F0", "20000400", "20000800"}},
      {"16 bytes below a 4 KiB boundary: 4 and 296 words",
       4096,
       0x20000FF0,
       300,
       {"20000FF0", "20001000"}},
      {"within one page", 1024, 0x20000000, 8, {"20000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakePort(c.page);
    std::vector<uint32_t> words(c.count);
    std::iota(words.begin(), words.end(), 0xC0DE0000);
    port_->WriteMemoryBlock32(c.address, words);
    dp_->Flush();
    EXPECT_EQ(TarWrites(), c.tars);
    for (size_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(target_->Word(c.address + static_cast<uint32_t>(4 * i)), words[i]) << i;
    }
    target_->ClearLog();
    // The read back must split at the same addresses and return the same words.
    EXPECT_EQ(port_->ReadMemoryBlock32(c.address, static_cast<int32_t>(c.count)), words);
    EXPECT_EQ(TarWrites(), c.tars);
  }
}

// Two 20-word blocks must cost a single CSW write, because the size set by the first is kept. At
// least two DAP_TransferBlock packets must go to DRW.
TEST_F(BlockTransferTest, WordBlocksGoOutAsRepeatedTransfersWithOneCswWrite) {
  MakePort(1024);
  std::vector<uint32_t> words(20, 0x5A5A5A5A);
  port_->WriteMemoryBlock32(0x20000000, words);
  port_->WriteMemoryBlock32(0x20000400, words);
  dp_->Flush();
  int csw_writes = 0;
  for (const auto& access : target_->Accesses()) csw_writes += access.rfind("W AP0 00", 0) == 0;
  EXPECT_EQ(csw_writes, 1);
  int block_packets = 0;
  for (const auto& packet : target_->TransferPackets()) {
    if (packet[0] == 0x06 && packet[4] == 0x0D) ++block_packets;  // DAP_TransferBlock of DRW
  }
  EXPECT_GE(block_packets, 2);
}

// A count of zero returns at once, and misaligned addresses throw before any access, so the log
// stays empty.
TEST_F(BlockTransferTest, EmptyReadSendsNothingAndMisalignedBlocksAreRefused) {
  MakePort(1024);
  EXPECT_TRUE(port_->ReadMemoryBlock32(0x20000000, 0).empty());
  EXPECT_THROW(port_->ReadMemoryBlock32(0x20000002, 4), ArgumentError);
  const std::vector<uint32_t> words{1, 2};
  EXPECT_THROW(port_->WriteMemoryBlock32(0x20000001, words), ArgumentError);
  dp_->Flush();
  EXPECT_TRUE(target_->Accesses().empty());
}

// The fault at 0x20000408 falls in the second piece, which starts at 0x20000400, so the error must
// name that address. The TAR list shows that the third piece, at 0x20000800, was never started.
TEST_F(BlockTransferTest, AShortPieceFailsTheWholeRead) {
  MakePort(1024);
  target_->faulting_words.insert(0x20000408);
  try {
    port_->ReadMemoryBlock32(0x200003F0, 300);
    FAIL() << "no exception";
  } catch (const DAPAccessIntf::TransferError& e) {
    EXPECT_NE(std::string(e.what()).find("0x20000400"), std::string::npos) << e.what();
    // The probe's own failure is kept as the cause.
    ASSERT_TRUE(e.Inner());
    EXPECT_THROW(std::rethrow_exception(e.Inner()), DAPAccessIntf::TransferFaultError);
  }
  // The piece after the failed one was not read.
  EXPECT_EQ(TarWrites(), (Strings{"200003F0", "20000400"}));
}

// The FAULT's sticky error is cleared as after any other access: the next access of any kind
// goes through.
TEST_F(BlockTransferTest, AFaultInABlockReadDoesNotSpoilTheNextAccess) {
  // The faulting word lies inside the only piece. Afterwards both a single read and a block read
  // at another address must succeed.
  MakePort(1024);
  target_->faulting_words.insert(0x20000004);
  EXPECT_THROW(port_->ReadMemoryBlock32(0x20000000, 8), DAPAccessIntf::TransferError);
  dp_->Flush();
  EXPECT_FALSE(target_->sticky_error);
  target_->faulting_words.clear();
  target_->SetWord(0x20000100, 0x600DF00D);
  EXPECT_EQ(port_->Read32(0x20000100, true).Value(), 0x600DF00Du);
  EXPECT_EQ(port_->ReadMemoryBlock32(0x20000100, 1), (std::vector<uint32_t>{0x600DF00D}));
}

TEST_F(BlockTransferTest, NoAckInABlockReadKeepsItsType) {
  MakePort(1024);
  // Ack 0x07 on every DRW read (register 0x0C). The catch below checks that the caller receives a
  // NoAckError, not some other TransferError.
  target_->ack_override = [](const FakeSwdTarget::Access& a) -> std::optional<uint8_t> {
    if (a.ap && a.read && (a.address & 0xFF) == 0x0C) return 0x07;
    return std::nullopt;
  };
  try {
    port_->ReadMemoryBlock32(0x20000000, 8);
    FAIL() << "no exception";
  } catch (const DAPAccessIntf::NoAckError& e) {
    EXPECT_STREQ(e.what(), "No ACK received");
  }
  // The failure was handed out once: a later read that works does not raise it again.
  target_->ack_override = nullptr;
  EXPECT_EQ(port_->ReadMemoryBlock32(0x20000000, 2).size(), 2u);
}

TEST_F(BlockTransferTest, UnalignedBytesUseNarrowWritesOnlyAtTheEdges) {
  struct Case {
    uint32_t offset;
    size_t length;
    Strings writes;  // size@offset of every DRW write
  };
  // Seven bytes at offset 1 need a byte at 1 to reach halfword alignment, then a halfword at 2 to
  // reach word alignment, then one word covering bytes 4 to 7. A zero length writes nothing.
  const Case cases[] = {
      {1, 7, {"8@1", "16@2", "32@4"}}, {0, 3, {"16@0", "8@2"}},
      {0, 8, {"32@0", "32@4"}},        {3, 1, {"8@3"}},
      {2, 6, {"16@2", "32@4"}},        {0, 0, {}},
      {1, 2, {"8@1", "8@2"}},          {2, 11, {"16@2", "32@4", "32@8", "8@12"}},
  };
  MakePort(1024);
  constexpr uint32_t kBase = 0x20000100;
  Strings writes;
  // Records every write the fake sees as size@offset from kBase.
  target_->on_write = [&](uint32_t address, uint32_t, int size) {
    writes.push_back(std::to_string(size) + "@" + std::to_string(address - kBase));
    return false;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes at +" + std::to_string(c.offset));
    // Five words of 0xEE surround the range, so any byte written outside it shows up in the check
    // below.
    for (uint32_t w = 0; w < 5; ++w) target_->SetWord(kBase + 4 * w, 0xEEEEEEEE);
    writes.clear();
    std::vector<uint8_t> bytes(c.length);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0x10});
    port_->WriteBlockMemoryUnaligned8(kBase + c.offset, bytes);
    dp_->Flush();
    EXPECT_EQ(writes, c.writes);
    // Each of the 20 bytes is taken from its word by lane (at & 3). It must equal the data inside
    // the range and 0xEE outside it.
    for (uint32_t at = 0; at < 20; ++at) {
      const uint8_t got = static_cast<uint8_t>(target_->Word(kBase + at) >> (8 * (at & 3)));
      const bool inside = at >= c.offset && at < c.offset + c.length;
      ASSERT_EQ(got, inside ? bytes[at - c.offset] : 0xEE) << "byte " << at;
    }
  }
}

// A word-aligned start and length need no narrow writes. A single TAR write is sent, and the bytes
// are packed little-endian into each word.
TEST_F(BlockTransferTest, AlignedBytesGoAsOneBlockWrite) {
  MakePort(1024);
  const std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8};
  port_->WriteBlockMemoryUnaligned8(0x20000000, bytes);
  dp_->Flush();
  EXPECT_EQ(TarWrites(), (Strings{"20000000"}));
  EXPECT_EQ(target_->Word(0x20000000), 0x04030201u);
  EXPECT_EQ(target_->Word(0x20000004), 0x08070605u);
}

}  // namespace
}  // namespace ostrella
