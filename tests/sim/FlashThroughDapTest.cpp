// Flash routines and the vendors' flash algorithms run on each preset entirely through
// CMSIS-DAP packets, as a host drives them: image into RAM through the MEM-AP, registers
// through DCRSR, run to the breakpoint, r0 read back; the cells checked through the flash
// system's handle and read back through the MEM-AP.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/TestData.h"
#include "tests/sim/DapTestHost.h"
#include "tests/sim/SimulatedProbe.h"
#include "tests/sim/flash/testing/AssembledRoutines.h"
#include "tests/sim/flash/testing/FlashAlgorithmFile.h"

namespace ostrella::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// RAM layout for the tests: code at the start, a data buffer at 8 KiB, and the stack pointer at 32
// KiB.
constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kLoad = kRam + 0x20;  // a vendor algorithm, behind its breakpoint
constexpr uint32_t kBuffer = kRam + 0x2000;
constexpr uint32_t kStack = kRam + 0x8000;
// Written at kRam in the vendor-algorithm test, so that the breakpoint every call returns to sits
// in front of the algorithm.
constexpr uint8_t kBkpt[] = {0x00, 0xBE, 0x00, 0xBE};

// One preset and probe flavour, with its assembled routine's work and the vendor algorithm's
// sector.
struct FlashCase {
  const char* name;
  Preset preset;
  ProbeFlavour flavour;
  // The assembled routine: r0 first address programmed, r1 source, r2 units, r3 in the page
  // or sector erased.
  const char* routine;
  uint32_t program_at;
  uint32_t units;
  uint32_t unit_size;
  uint32_t erase_at;
  uint32_t erase_size;
  // The vendor algorithm and a sector it erases before programming a page into it.
  const char* flm;
  uint32_t flm_sector;
};

// Lets gtest print a case by its name.
void PrintTo(const FlashCase& c, std::ostream* os) { *os << c.name; }

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  // Varying bytes make misplaced or repeated words show up: seed 0x6B at i = 1 gives 0x6B ^ 0x1D =
  // 0x76.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed ^ (i * 29));
  return bytes;
}

Bytes PadToWords(Bytes bytes) {
  // WriteMemory needs a length in whole words: 13 bytes become 16.
  bytes.resize((bytes.size() + 3) & ~size_t{3}, 0);
  return bytes;
}

class FlashThroughDapTest : public ::testing::TestWithParam<FlashCase> {
 protected:
  // probe_ is declared before host_, so it is built first and host_ can bind to it.
  FlashThroughDapTest() : probe_(GetParam().preset, GetParam().flavour), host_(probe_) {}

  FlashController& Cells() { return probe_.Chip().Flash().Flash(); }

  void ConnectAndHalt() {
    host_.Connect();
    host_.Halt();
  }

  SimulatedProbe probe_;
  DapTestHost host_;
};

TEST_P(FlashThroughDapTest, AnAssembledRoutineProgramsAndErases) {
  const FlashCase& c = GetParam();
  // Zeros first, so the 0xFF that an erase leaves can be told apart from cells that were never
  // written.
  Cells().WriteFlash(c.erase_at, Bytes(c.erase_size, 0x00));
  const Bytes data = Pattern(c.units * c.unit_size, 0x6B);
  ConnectAndHalt();
  host_.WriteMemory(kRam, PadToWords(test::AssembledRoutine(c.routine)));
  host_.WriteMemory(kBuffer, data);

  // r3 points 0x40 into the sector to erase, so the routine must find its start from an inner
  // address.
  const uint32_t r0 = host_.Call(kRam, {c.program_at, kBuffer, c.units, c.erase_at + 0x40}, 0,
                                 kStack, kRam, 10s, 1ms);

  EXPECT_EQ(r0, 0u) << "error flags";
  EXPECT_EQ(Cells().ReadFlash(c.program_at, data.size()), data);
  EXPECT_EQ(host_.ReadMemory(c.program_at, static_cast<uint32_t>(data.size())), data);
  EXPECT_EQ(Cells().ReadFlash(c.erase_at, c.erase_size), Bytes(c.erase_size, 0xFF));
  // One program per unit and exactly one sector erase show the routine did no more than it was
  // asked.
  EXPECT_EQ(Cells().Counters().programs, c.units);
  EXPECT_EQ(Cells().Counters().sector_erases, 1u);
}

TEST_P(FlashThroughDapTest, TheVendorAlgorithmErasesASectorAndProgramsAPage) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const FlashCase& c = GetParam();
  const test::FlashAlgorithm algorithm = test::ReadFlashAlgorithm(testdata / "flm" / c.flm);
  ASSERT_FALSE(algorithm.image.empty());
  // Two KiB are zeroed, so the checks below can tell the erase apart from the program of the first
  // KiB.
  Cells().WriteFlash(c.flm_sector, Bytes(2048, 0x00));
  const Bytes page = Pattern(1024, 0xA7);
  ConnectAndHalt();
  host_.WriteMemory(kRam, kBkpt);
  host_.WriteMemory(kLoad, PadToWords(algorithm.image));
  host_.WriteMemory(kBuffer, page);
  // A missing symbol records a failure and returns all ones, so the EXPECT_EQ against 0 fails as
  // well; r9 points at the algorithm's data section.
  auto call = [&](const std::string& routine, std::initializer_list<uint32_t> args) {
    const auto found = algorithm.symbols.find(routine);
    if (found == algorithm.symbols.end()) {
      ADD_FAILURE() << "no " << routine;
      return 0xFFFFFFFFu;
    }
    return host_.Call(kLoad + found->second, args, kLoad + algorithm.data_offset, kStack, kRam, 10s,
                      1ms);
  };

  // The third argument is the CMSIS flash-algorithm function code: 1 for erase, then 2 for
  // programming below.
  EXPECT_EQ(call("Init", {kFlashBase, 8'000'000, 1}), 0u);
  EXPECT_EQ(call("EraseSector", {c.flm_sector}), 0u);
  EXPECT_EQ(call("UnInit", {1}), 0u);
  EXPECT_EQ(Cells().ReadFlash(c.flm_sector, 2048), Bytes(2048, 0xFF));
  EXPECT_EQ(call("Init", {kFlashBase, 8'000'000, 2}), 0u);
  EXPECT_EQ(call("ProgramPage", {c.flm_sector, 1024, kBuffer}), 0u);
  EXPECT_EQ(call("UnInit", {2}), 0u);

  EXPECT_EQ(Cells().ReadFlash(c.flm_sector, 1024), page);
  EXPECT_EQ(host_.ReadMemory(c.flm_sector, 1024), page);
  // The second KiB still erased shows ProgramPage wrote only the 1024 bytes given.
  EXPECT_EQ(Cells().ReadFlash(c.flm_sector + 1024, 1024), Bytes(1024, 0xFF));
  EXPECT_EQ(Cells().Counters().sector_erases, 1u);
  EXPECT_EQ(probe_.Chip().Flash().Watchdog().Expiries(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Presets, FlashThroughDapTest,
    ::testing::Values(
        FlashCase{"F103RC_bulk", Preset::Stm32F103Rc, ProbeFlavour::Bulk, "stm32f1_program_erase",
                  0x08000100, 32, 2, 0x08002800, 2048, "STM32F10x_512.FLM", 0x08000800},
        FlashCase{"L471_hid", Preset::Stm32L471, ProbeFlavour::Hid, "stm32l4_program_erase",
                  0x08000100, 8, 8, 0x08080800, 2048, "STM32L4xx_1024.FLM", 0x08080800},
        FlashCase{"H743_bulk", Preset::Stm32H743, ProbeFlavour::Bulk, "stm32h7_program_erase",
                  0x08000040, 2, 32, 0x08060000, 128 * 1024, "STM32H7x_2048.FLM", 0x08120000}),
    [](const ::testing::TestParamInfo<FlashCase>& tested) {
      // Test names come from each case's name field.
      return std::string(tested.param.name);
    });

}  // namespace
}  // namespace ostrella::sim
