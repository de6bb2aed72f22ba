/*
 * Checks how AccessPort picks and sets up a port from its IDR, CFG and BASE registers, and how
 * single memory accesses through it reach the wire, against a FakeSwdTarget whose traffic log is
 * compared as exact strings. AccessPortTypeTest is a plain table test of AccessPortType::FromIdr.
 * The fixture tests first call Bring() to power up the debug port, then create ports by APSEL
 * through CreateAt. MemoryAccessTest creates port 0 in SetUp and clears the log, so each of its
 * tests sees only its own traffic. Tests flush the debug port before reading the log, because
 * accesses may still be queued.
 */
#include <memory>

#include <gtest/gtest.h>

#include "core/CoreSight/AHB_AP.h"
#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/MEM_AP.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "tests/CoreSight/CoreSightFixture.h"

namespace ostrella {
namespace {

using test::CoreSightFixture;
using test::FakeSwdTarget;
using Kind = AccessPortType::Kind;
using Strings = std::vector<std::string>;

// Each row pairs an IDR with the name, object kind and flags FromIdr must give. The rows with an
// empty name and Kind::None check that an IDR from another designer, or of another class, gets no
// type.
TEST(AccessPortTypeTest, TableByIdr) {
  struct Case {
    uint32_t idr;
    const char* name;
    Kind object;
    uint32_t flags;
  };
  const Case cases[] = {
      {0x04760000, "JTAG-AP", Kind::None, 0},  {0x04762000, "SDC-600", Kind::None, 0},
      {0x04770001, "AHB-AP", Kind::AhbAp, 2},  {0x24770011, "AHB-AP", Kind::AhbAp, 7},
      {0x74770021, "AHB-AP", Kind::AhbAp, 2},  {0x04770031, "AHB-AP", Kind::AhbAp, 2},
      {0x04770041, "AHB-AP", Kind::AhbAp, 2},  {0x44770002, "APB-AP", Kind::MemAp, 8},
      {0x04770004, "AXI-AP", Kind::MemAp, 2},  {0x04770005, "AHB5-AP", Kind::AhbAp, 2},
      {0x04770015, "AHB5-AP", Kind::AhbAp, 2}, {0x04770025, "AHB5-AP", Kind::AhbAp, 2},
      {0x04770006, "APB4-AP", Kind::MemAp, 0}, {0x04770007, "AXI5-AP", Kind::MemAp, 2},
      {0x04770017, "AXI5-AP", Kind::MemAp, 2}, {0x04770008, "AHB5-AP", Kind::MemAp, 2},
      {0x0AEB0015, "AHB5-AP", Kind::AhbAp, 2},  // designer 0x575
      {0x04770051, "MEM-AP", Kind::MemAp, 0},   // Arm MEM-AP of an unknown kind
      {0x0AEB0001, "", Kind::None, 0},          // another designer's MEM-AP
      {0x04768000 | 0x3, "", Kind::None, 0},    // Arm, class 4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idr);
    const auto type = AccessPortType::FromIdr(c.idr);
    EXPECT_EQ(type.Name, c.name);
    EXPECT_EQ(type.Object, c.object);
    EXPECT_EQ(type.Flags, c.flags);
  }
}

// CreateAt builds a port through AccessPort::Create with an APv1Address for the given APSEL. Mem
// downcasts it to MEM_AP, and EXPECT_NE records a failure if the port is not one.
class AccessPortTest : public CoreSightFixture {
 protected:
  std::unique_ptr<AccessPort> CreateAt(uint32_t apsel) {
    return AccessPort::Create(*dp_, std::make_shared<APv1Address>(apsel));
  }
  MEM_AP& Mem(const std::unique_ptr<AccessPort>& port) {
    auto* mem = dynamic_cast<MEM_AP*>(port.get());
    EXPECT_NE(mem, nullptr);
    return *mem;
  }
};

// Port 0 keeps the fake's default AP. DP register 8 is SELECT: each switch between AP bank 0xF0
// (IDR at FC, CFG at F4, BASE at F8) and bank 0x00 (CSW) shows up as a write to it.
TEST_F(AccessPortTest, AhbApVariantOneHasAFourKilobytePageAndMasterType) {
  Bring();
  auto port = CreateAt(0);
  dp_->Flush();
  ASSERT_NE(dynamic_cast<AHB_AP*>(port.get()), nullptr);
  MEM_AP& mem = Mem(port);
  EXPECT_EQ(mem.AutoIncrementPageSize(), 4096u);
  EXPECT_EQ(mem.TransferSizes(), (std::set<int32_t>{8, 16, 32}));
  EXPECT_EQ(mem.CswBase(), 0x23000010u);  // MasterType, HPROT 3, AddrInc single
  EXPECT_TRUE(mem.HasRomTable());
  // Sizes were taken from the table: CSW was written only to find HPROT and to restore it.
  EXPECT_EQ(Accesses(),
            (Strings{"W DP8 000000F0", "R AP0 FC", "W DP8 00000000", "R AP0 00", "W DP8 000000F0",
                     "R AP0 F4", "W DP8 00000000", "W AP0 00 4F000040", "R AP0 00",
                     "W DP8 000000F0", "R AP0 F8", "W DP8 00000000", "W AP0 00 03000040"}));
}

// Each case gets its own APSEL, counting up from 1, so every Create meets a fresh fake AP. The
// last row shows that sizes taken from the IDR table are not probed: the fake implements words
// only, yet 8, 16 and 32 come back. The row named large data sets CFG to 0x4 and finds 64.
TEST_F(AccessPortTest, TransferSizesAreProbedWhereTheTableDoesNotGiveThem) {
  struct Case {
    const char* name;
    uint32_t idr;
    uint32_t cfg;
    std::set<int> implemented;
    std::set<int32_t> expected;
  };
  const Case cases[] = {
      {"APB-AP with words only", 0x44770002, 0, {32}, {32}},
      {"unknown MEM-AP with halfwords", 0x04770051, 0, {8, 16, 32}, {8, 16, 32}},
      {"large data", 0x04770004, 0x4, {8, 16, 32, 64}, {8, 16, 32, 64}},
      {"table sizes untested", 0x04770001, 0, {32}, {8, 16, 32}},
  };
  Bring();
  uint32_t apsel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSwdTarget::Ap ap;
    ap.idr = c.idr;
    ap.cfg = c.cfg;
    ap.sizes = c.implemented;
    ap.csw = 0x00000042;
    target_->aps[apsel] = ap;
    auto port = CreateAt(apsel++);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->TransferSizes(), c.expected);
  }
}

// The APB-AP IDR gives words only, so the 8-bit read must be refused inside the port. The log is
// cleared after creation and is still empty after the throw.
TEST_F(AccessPortTest, WordOnlyPortRefusesByteAccess) {
  Bring();
  FakeSwdTarget::Ap ap;
  ap.idr = 0x44770002;
  ap.sizes = {32};
  target_->aps[1] = ap;
  auto port = CreateAt(1);
  EXPECT_EQ(Mem(port).CswBase() & MEM_AP::CSW_DBG_SW_ENABLE, MEM_AP::CSW_DBG_SW_ENABLE);
  target_->ClearLog();
  try {
    port->ReadMemory(0x20000000, 8, true);
    FAIL() << "no exception";
  } catch (const DAPAccessIntf::TransferError& e) {
    EXPECT_STREQ(e.what(), "8-bit transfers are not supported");
  }
  EXPECT_TRUE(Accesses().empty());
}

// BASE 0xFFFFFFFF, or a value whose low two bits are 10, gives no ROM table. Low bits 11 or 00
// give one. 0xE00FF001, with low bits 01, makes Create throw.
TEST_F(AccessPortTest, BaseRegisterDecidesTheRomTable) {
  struct Case {
    uint32_t base;
    bool rom;
  };
  const Case cases[] = {
      {0xFFFFFFFF, false}, {0xE00FF003, true}, {0xE00FF000, true}, {0xE00FF002, false}};
  Bring();
  uint32_t apsel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    FakeSwdTarget::Ap ap;
    ap.base = c.base;
    target_->aps[apsel] = ap;
    EXPECT_EQ(CreateAt(apsel++)->HasRomTable(), c.rom);
  }
  FakeSwdTarget::Ap invalid;
  invalid.base = 0xE00FF001;
  target_->aps[apsel] = invalid;
  try {
    CreateAt(apsel);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "invalid AP BASE value 0xE00FF001");
  }
}

// APSEL 5 has no AP in the fake, so Create throws for it. A JTAG-AP gets no port object (null) but
// still counts as present for Probe. APSEL 2, which has no AP, does not.
TEST_F(AccessPortTest, CreateRefusesAnEmptyIdrAndSkipsOtherKinds) {
  Bring();
  try {
    CreateAt(5);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid AP address (#5)");
  }
  FakeSwdTarget::Ap jtag;
  jtag.idr = 0x04760000;
  jtag.mem_ap = false;
  target_->aps[1] = jtag;
  EXPECT_EQ(CreateAt(1), nullptr);
  EXPECT_TRUE(AccessPort::Probe(*dp_, 1));
  EXPECT_FALSE(AccessPort::Probe(*dp_, 2));
}

class MemoryAccessTest : public AccessPortTest {
 protected:
  // The log is cleared after the flush, so the accesses Create made do not appear in any test's
  // expectations.
  void SetUp() override {
    Bring();
    port_ = CreateAt(0);
    dp_->Flush();
    target_->ClearLog();
  }
  std::unique_ptr<AccessPort> port_;
};

// 0xA1B2C3D4 holds D4 in byte 0 and A1 in byte 3. Each narrow read must return its byte or
// halfword shifted down to bit 0, for either value of the third argument.
TEST_F(MemoryAccessTest, NarrowReadsTakeTheirByteLane) {
  target_->SetWord(0x20000000, 0xA1B2C3D4);
  const struct {
    uint32_t address;
    int32_t size;
    uint32_t expected;
  } cases[] = {{0x20000000, 8, 0xD4},       {0x20000001, 8, 0xC3},    {0x20000002, 8, 0xB2},
               {0x20000003, 8, 0xA1},       {0x20000000, 16, 0xC3D4}, {0x20000002, 16, 0xA1B2},
               {0x20000000, 32, 0xA1B2C3D4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(port_->ReadMemory(c.address, c.size, true).Value(), c.expected);
    EXPECT_EQ(port_->ReadMemory(c.address, c.size, false).Value(), c.expected);
  }
}

// The CSW size field ends in 0 here for a byte, against 2 for the word writes below. The data 0xAB
// goes out on lane 1 as 0x0000AB00, and only that byte changes: 0x11223344 becomes 0x1122AB44.
TEST_F(MemoryAccessTest, ByteWriteGoesOutOnItsLaneAndKeepsTheNeighbours) {
  target_->SetWord(0x20000000, 0x11223344);
  port_->WriteMemory(0x20000001, 0xAB, 8);
  dp_->Flush();
  EXPECT_EQ(Accesses(), (Strings{"W AP0 00 23000010", "W AP0 04 20000001", "W AP0 0C 0000AB00"}));
  EXPECT_EQ(target_->Word(0x20000000), 0x1122AB44u);
}

// The second write sends no CSW because the port keeps the size it last set. TAR is still written
// for each access.
TEST_F(MemoryAccessTest, ConsecutiveWordWritesWriteCswOnce) {
  port_->WriteMemory(0x20000000, 1, 32);
  port_->WriteMemory(0x20000004, 2, 32);
  dp_->Flush();
  EXPECT_EQ(Accesses(), (Strings{"W AP0 00 23000012", "W AP0 04 20000000", "W AP0 0C 00000001",
                                 "W AP0 04 20000004", "W AP0 0C 00000002"}));
}

// Misaligned 32-bit and 16-bit accesses throw before anything is queued, so the flush leaves the
// log empty.
TEST_F(MemoryAccessTest, MisalignedAccessFailsBeforeAnythingIsSent) {
  EXPECT_THROW(port_->ReadMemory(0x20000002, 32, true), ArgumentError);
  EXPECT_THROW(port_->ReadMemory(0x20000001, 16, true), ArgumentError);
  EXPECT_THROW(port_->WriteMemory(0x20000001, 0, 16), Exception);
  dp_->Flush();
  EXPECT_TRUE(Accesses().empty());
}

// A WAIT aborts the queue with the CSW write still in it. If the cache believed the byte size
// was set, the next byte write would go out as a word and zero the neighbouring bytes.
TEST_F(MemoryAccessTest, AbortedQueueDropsTheCachedCsw) {
  target_->SetWord(0x20000000, 0x11223344);
  port_->WriteMemory(0x20000000, 0, 32);  // CSW now holds the word size
  dp_->Flush();
  // The word write above stored 0. The pattern is put back so that a retry going out as a word
  // would show up in the final check.
  target_->SetWord(0x20000000, 0x11223344);
  // Ack 2 answers once, to the next AP write of register 0x00, which is the CSW write of the byte
  // store. The retried store must then change only byte 2, from 0x22 to 0xAA.
  target_->AnswerOnce(
      2, [](const FakeSwdTarget::Access& a) { return a.ap && !a.read && (a.address & 0xFF) == 0; });
  port_->WriteMemory(0x20000002, 0xAA, 8);
  EXPECT_THROW(dp_->Flush(), DAPAccessIntf::TransferTimeoutError);
  port_->WriteMemory(0x20000002, 0xAA, 8);
  dp_->Flush();
  EXPECT_EQ(target_->Word(0x20000000), 0x11AA3344u);
}

// The faulting read throws when its value is taken. After the flush the fake's sticky error is
// clear, so the next read returns 7.
TEST_F(MemoryAccessTest, FaultOnAMemoryReadClearsStickyErrors) {
  target_->faulting_words.insert(0x40000000);
  EXPECT_THROW(port_->Read32(0x40000000, true).Value(), DAPAccessIntf::TransferFaultError);
  dp_->Flush();
  EXPECT_FALSE(target_->sticky_error);
  target_->SetWord(0x20000000, 7);
  EXPECT_EQ(port_->Read32(0x20000000, true).Value(), 7u);
}

// Port 0 is enabled for the non-secure state but not for the secure one. Any other state number,
// such as 2, throws.
TEST_F(MemoryAccessTest, SecurityStates) {
  MEM_AP& mem = Mem(port_);
  EXPECT_TRUE(mem.IsEnabledFor(MEM_AP::kNonSecure));
  EXPECT_FALSE(mem.IsEnabledFor(MEM_AP::kSecure));
  try {
    mem.IsEnabledFor(2);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "unsupported security state");
  }
}

}  // namespace
}  // namespace ostrella
