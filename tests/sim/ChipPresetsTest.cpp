/*
 * Builds each preset chip and checks, through an SWD test host, what a debugger would find there:
 * the DP and AP identification, CPUID, a ROM table walk to the System Control Space, and the ends
 * of every RAM region. Separate tests cover the L4's SRAM2 alias and the H7's extra ports,
 * TARGETID and the system debug ROM table behind AP2.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/sim/ChipPresets.h"
#include "tests/sim/SimChip.h"
#include "tests/sim/SimTestHost.h"

namespace ostrella::sim {
namespace {

using test::SwdTestHost;

// Expected values for one preset; each `ram` pair is a base and a size in bytes, and both the
// first and the last word of that region are written and read back.
struct PresetFacts {
  Preset preset;
  uint32_t dpidr;
  uint32_t cpuid;
  uint32_t ap0_idr;
  uint32_t ap0_base;
  std::vector<std::pair<uint32_t, uint32_t>> ram;  // base, size
};

class ChipPresetsTest : public ::testing::TestWithParam<PresetFacts> {};

TEST_P(ChipPresetsTest, TheDebuggerFindsWhatTheReferenceManualDescribes) {
  const PresetFacts& facts = GetParam();
  SimChip chip(PresetConfig(facts.preset));
  SwdTestHost host(chip.Dp());
  host.SelectSwd();
  EXPECT_EQ(host.DpRead(0x0), facts.dpidr);
  host.PowerUp();
  EXPECT_EQ(host.ApRead(0, 0xFC), facts.ap0_idr);
  EXPECT_EQ(host.ApRead(0, 0xF8), facts.ap0_base);
  EXPECT_EQ(host.ReadWord(0xE000ED00), facts.cpuid);

  // The ROM table chain leads to the System Control Space.
  const uint32_t rom = facts.ap0_base & 0xFFFFF000;
  // Offsets in a ROM table entry are relative to the table, so an entry is added to `table` with
  // 32-bit wraparound; when the first entry leads to a further ROM table (class 1 in CIDR1), the
  // walk goes down one level only.
  EXPECT_EQ(host.ReadWord(rom + 0xFF4) & 0xF0, 0x10u);  // class 1: ROM table
  uint32_t table = rom;
  uint32_t entry = host.ReadWord(table);
  if (host.ReadWord(table + (entry & 0xFFFFF000) + 0xFF4) == 0x10) {  // a nested table
    table += entry & 0xFFFFF000;
    entry = host.ReadWord(table);
  }
  // Both low bits set: the entry is present and in the 32-bit format that RomEntry produces.
  EXPECT_EQ(entry & 0x3, 0x3u);
  EXPECT_EQ(table + (entry & 0xFFFFF000), 0xE000E000u);
  EXPECT_EQ(host.ReadWord(0xE000EFF0), 0x0Du);
  EXPECT_EQ(host.ReadWord(0xE000EFFC), 0xB1u);

  // Each pattern carries the region's base, e.g. 0x20000000 writes 0x5A5A2000; the last word is
  // read back on the chip's own bus, so the debugger's view and the chip's view must agree.
  for (const auto& [base, size] : facts.ram) {
    host.WriteWord(base, 0x5A5A0000 | (base >> 16));
    host.WriteWord(base + size - 4, 0xA5A50000 | (base >> 16));
    EXPECT_EQ(host.ReadWord(base), 0x5A5A0000 | (base >> 16));
    EXPECT_EQ(chip.ReadWord(base + size - 4), 0xA5A50000 | (base >> 16));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Presets, ChipPresetsTest,
    ::testing::Values(PresetFacts{Preset::Stm32F103Rc,
                                  0x1BA01477,
                                  0x411FC231,
                                  0x14770011,
                                  0xE00FF003,
                                  {{0x20000000, 0x10000}}},
                      PresetFacts{Preset::Stm32L471,
                                  0x2BA01477,
                                  0x410FC241,
                                  0x24770011,
                                  0xE00FF003,
                                  {{0x20000000, 0x18000}, {0x10000000, 0x8000}}},
                      PresetFacts{Preset::Stm32H743,
                                  0x6BA02477,
                                  0x411FC271,
                                  0x84770001,
                                  0xE00FE003,
                                  {{0x20000000, 0x20000}, {0x24000000, 0x80000}}}));

TEST(ChipPresetsL4Test, Sram2AlsoFollowsSram1) {
  SimChip chip(PresetConfig(Preset::Stm32L471));
  // 0x20018010 is kSramBase plus 96 KiB plus 0x10, the alias that the L471 preset puts right after
  // SRAM1.
  chip.WriteWord(0x10000010, 0x12345678);
  EXPECT_EQ(chip.ReadWord(0x20018010), 0x12345678u);
}

TEST(ChipPresetsH7Test, TheDebugApbPortAndTargetIdAreThere) {
  SimChip chip(PresetConfig(Preset::Stm32H743));
  SwdTestHost host(chip.Dp());
  host.SelectSwd();
  host.PowerUp();
  host.Select(0, 0);
  // An OK acknowledgement for the DP SELECT write that switches DPBANKSEL.
  EXPECT_EQ(host.DpWrite(0x8, 0x2), 0x1);  // DPBANKSEL 2: TARGETID
  EXPECT_EQ(host.DpRead(0x4), 0x04500041u);
  EXPECT_EQ(host.ApRead(1, 0xFC), 0x84770001u);
  EXPECT_EQ(host.ApRead(2, 0xFC), 0x54770002u);
  EXPECT_EQ(host.ApRead(2, 0xF8), 0xE00E0003u);
  // There is no AP3, so its IDR reads as zero.
  EXPECT_EQ(host.ApRead(3, 0xFC), 0u);
}

// The system debug ROM table behind AP2 leads to the DBGMCU, which the core also sees at
// 0x5C001000.
TEST(ChipPresetsH7Test, TheDebugRomTableLeadsToTheDbgmcu) {
  SimChip chip(PresetConfig(Preset::Stm32H743));
  SwdTestHost host(chip.Dp());
  host.SelectSwd();
  host.PowerUp();
  // Memory reads through AP2 go by setting TAR at 0x04 and then reading DRW at 0x0C.
  auto read = [&](uint32_t address) {
    host.ApWrite(2, 0x04, address);
    return host.ApRead(2, 0x0C);
  };
  const uint32_t rom = host.ApRead(2, 0xF8) & 0xFFFFF000;
  const uint32_t entry = read(rom);
  ASSERT_EQ(entry & 0x3, 0x3u);
  const uint32_t dbgmcu = rom + (entry & 0xFFFFF000);
  EXPECT_EQ(dbgmcu, 0xE00E1000u);
  EXPECT_EQ(read(rom + 4), 0u) << "the end of the table";
  EXPECT_EQ(read(dbgmcu + 0xFF0), 0x0Du);
  EXPECT_EQ(read(dbgmcu + 0xFF4), 0xF0u);  // class 0xF: a system component
  // The part number is put together from PIDR0 and the low nibble of PIDR1, the layout
  // ReadComponentId also uses.
  EXPECT_EQ(read(dbgmcu + 0xFE0) | (read(dbgmcu + 0xFE4) & 0xF) << 8, 0x450u);
  EXPECT_EQ(read(dbgmcu), 0x10036450u);
  EXPECT_EQ(chip.ReadWord(0x5C001000), 0x10036450u);
}

}  // namespace
}  // namespace ostrella::sim
