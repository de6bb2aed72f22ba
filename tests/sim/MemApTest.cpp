/*
 * Tests that drive a MemAp over a MemoryBus holding 16 KiB of RAM at kRam, through its CSW (0x00),
 * TAR (0x04), DRW (0x0C) and banked BD0 to BD3 (0x10 to 0x1C) registers. Each test sets CSW first,
 * then TAR, then reaches memory through DRW or BDn, and checks the result either through the
 * port's own registers or directly on the bus.
 */
#include <gtest/gtest.h>

#include "tests/sim/MemAp.h"
#include "tests/sim/MemoryBus.h"

namespace ostrella::sim {
namespace {

constexpr uint32_t kRam = 0x20000000;

class MemApTest : public ::testing::Test {
 protected:
  MemApTest() { bus_.AddRam(kRam, 0x4000); }
  // Reads an AP register and also fails the test if the port refuses the read.
  uint32_t Reg(MemAp& ap, uint8_t address) {
    uint32_t value = 0;
    EXPECT_TRUE(ap.ReadRegister(address, value));
    return value;
  }
  // Reads memory straight from the bus, so the port's TAR and CSW are not affected.
  uint32_t Word(uint32_t address) {
    uint32_t value = 0;
    bus_.Read(address, 4, value);
    return value;
  }
  MemoryBus bus_;
};

// A word write with single increment adds 4 to TAR, but only the bits inside the wrap window
// change. With wrap 0x400, offset 0x3FC becomes 0x000 and 0x7FC becomes 0x400. With wrap 0x1000,
// 0x3FC carries on to 0x400 and 0xFFC wraps to 0.
TEST_F(MemApTest, AutoIncrementWrapsInsideItsWindow) {
  struct Case {
    uint32_t wrap;
    uint32_t start;
    uint32_t after;
  };
  for (const Case& c :
       {Case{0x400, kRam + 0x3FC, kRam + 0x000}, Case{0x400, kRam + 0x7FC, kRam + 0x400},
        Case{0x1000, kRam + 0x3FC, kRam + 0x400}, Case{0x1000, kRam + 0xFFC, kRam}}) {
    MemAp::Config config;
    config.tar_wrap = c.wrap;
    MemAp ap(config, bus_);
    ap.WriteRegister(0x00, 0x23000012);
    ap.WriteRegister(0x04, c.start);
    ap.WriteRegister(0x0C, 0x11111111);
    EXPECT_EQ(Reg(ap, 0x04), c.after) << std::hex << c.start << " wrap " << c.wrap;
  }
}

TEST_F(MemApTest, NarrowAccessesUseTheirByteLanes) {
  MemAp ap(MemAp::Config{}, bus_);
  bus_.Write(kRam, 4, 0x44332211);
  ap.WriteRegister(0x00, 0x23000010);  // byte, increment
  ap.WriteRegister(0x04, kRam + 1);
  // The read starts at kRam + 1, so byte 0x22 comes back in lane 1. The increment then moves TAR
  // to kRam + 2, and the next read returns 0x33 in lane 2.
  EXPECT_EQ(Reg(ap, 0x0C), 0x00002200u);  // byte 1 in lane 1
  EXPECT_EQ(Reg(ap, 0x0C), 0x00330000u);
  ap.WriteRegister(0x04, kRam + 3);
  ap.WriteRegister(0x0C, 0xAB000000);  // the byte comes from lane 3
  EXPECT_EQ(Word(kRam), 0xAB332211u);

  ap.WriteRegister(0x00, 0x23000011);  // halfword, increment
  ap.WriteRegister(0x04, kRam + 2);
  ap.WriteRegister(0x0C, 0xBEEF0000);
  EXPECT_EQ(Word(kRam), 0xBEEF2211u);
  EXPECT_EQ(Reg(ap, 0x04), kRam + 4);
}

// byte_supported is false. Packed transfers are not supported by default. The mask 0x37 covers the
// Size and AddrInc fields of CSW.
TEST_F(MemApTest, UnsupportedSizesAndIncrementsLeaveCswAsItWas) {
  MemAp::Config config;
  config.byte_supported = false;
  MemAp ap(config, bus_);
  ap.WriteRegister(0x00, 0x23000011);
  EXPECT_EQ(Reg(ap, 0x00) & 0x37, 0x11u);
  ap.WriteRegister(0x00, 0x23000000);  // byte: not implemented
  EXPECT_EQ(Reg(ap, 0x00) & 0x7, 0x1u);
  ap.WriteRegister(0x00, 0x23000012);
  ap.WriteRegister(0x00, 0x23000022);  // packed: not implemented, the single increment stays
  EXPECT_EQ(Reg(ap, 0x00) & 0x37, 0x12u);
  EXPECT_EQ(Reg(ap, 0x00) & 0x40, 0x40u);  // DeviceEn is read-only
  ap.WriteRegister(0x00, 0x00000002);
  EXPECT_EQ(Reg(ap, 0x00) & 0x40, 0x40u);
  ap.SetTransferInProgress(true);
  EXPECT_EQ(Reg(ap, 0x00) & 0x80, 0x80u);  // TrInProg, read-only
}

// TAR is kRam + 0x108, yet BD0 to BD3 reach kRam + 0x100 to 0x10C: the low four bits of TAR are
// replaced by the register's offset.
TEST_F(MemApTest, BankedDataRegistersReachTheFourWordsAtTar) {
  MemAp ap(MemAp::Config{}, bus_);
  ap.WriteRegister(0x00, 0x23000012);
  ap.WriteRegister(0x04, kRam + 0x108);
  for (uint8_t i = 0; i < 4; ++i) ap.WriteRegister(static_cast<uint8_t>(0x10 + 4 * i), 0x100u + i);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Word(kRam + 0x100 + 4 * i), 0x100u + i);
  EXPECT_EQ(Reg(ap, 0x04), kRam + 0x108);  // no increment through BDn
  EXPECT_EQ(Reg(ap, 0x18), 0x102u);
}

// Only kRam is mapped on the bus, so 0x40000000 fails. The failed read leaves TAR where it was.
TEST_F(MemApTest, ABusErrorIsReportedAndDisabledDevicesRefuseData) {
  MemAp ap(MemAp::Config{}, bus_);
  ap.WriteRegister(0x04, 0x40000000);
  uint32_t value = 0;
  EXPECT_FALSE(ap.ReadRegister(0x0C, value));
  EXPECT_EQ(Reg(ap, 0x04), 0x40000000u);

  MemAp::Config config;
  config.device_enabled = false;
  MemAp disabled(config, bus_);
  disabled.WriteRegister(0x04, kRam);
  EXPECT_FALSE(disabled.WriteRegister(0x0C, 1));
  EXPECT_EQ(Reg(disabled, 0x00) & 0x40, 0u);
}

}  // namespace
}  // namespace ostrella::sim
