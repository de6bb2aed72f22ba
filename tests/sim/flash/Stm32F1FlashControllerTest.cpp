/*
 * Drives the F1 controller through a test PeripheralBus over a full F1 flash system. The tests
 * check register reset values, the key sequence, the half-word programming rules, page and mass
 * erase with their busy times, page-group write protection, read protection and the fault hooks
 * (forced flags, stuck busy, injected program errors). Register and array accesses go through the
 * bus, while fpec_.WriteFlash, EraseFlash and ReadFlash set up and inspect cells without any key
 * sequence.
 */
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/flash/FlashSystems.h"
#include "tests/sim/flash/testing/PeripheralBus.h"

namespace ostrella::sim {
namespace {

using namespace std::chrono_literals;
using C = Stm32F1FlashController;

// Bus addresses of the FPEC registers and the start of the flash array.
constexpr uint32_t kFpec = 0x40022000;
constexpr uint32_t kKeyr = kFpec + C::kKeyr;
constexpr uint32_t kSr = kFpec + C::kSr;
constexpr uint32_t kCr = kFpec + C::kCr;
constexpr uint32_t kAr = kFpec + C::kAr;
constexpr uint32_t kFlash = 0x08000000;

class Stm32F1FlashControllerTest : public ::testing::Test {
 protected:
  void Unlock() {
    bus_.Write32(kKeyr, C::kKey1);
    bus_.Write32(kKeyr, C::kKey2);
    // A refused key sequence fails the test here rather than at some later expectation.
    ASSERT_EQ(bus_.Read32(kCr) & C::kCrLock, 0u);
  }
  // Starts a page erase of the page holding `address`, as the programming manual orders it.
  void StartPageErase(uint32_t address) {
    bus_.Write32(kCr, C::kCrPer);
    bus_.Write32(kAr, address);
    // PER must stay set in the write carrying STRT, since a full-word write replaces the stored
    // control bits.
    bus_.Write32(kCr, C::kCrPer | C::kCrStrt);
  }
  uint32_t Sr() { return bus_.Read32(kSr); }
  uint16_t Cell(uint32_t address) {
    const auto bytes = system_.Flash().ReadFlash(address, 2);
    // Assembles the two cells low byte first, as the bus reads them.
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  }

  // system_ is declared first because fpec_ and bus_ are initialized from it in declaration order.
  Stm32F1FlashSystem system_ = MakeStm32F1FlashSystem();
  C& fpec_ = system_.Controller();
  test::PeripheralBus bus_{system_.Peripherals()};
};

TEST_F(Stm32F1FlashControllerTest, ComesOutOfResetLockedWithShippedOptionBytes) {
  EXPECT_EQ(bus_.Read32(kFpec + C::kAcr), 0x30u);
  // CR reads only LOCK, which comes from the key lock rather than from stored bits.
  EXPECT_EQ(bus_.Read32(kCr), C::kCrLock);
  EXPECT_EQ(Sr(), 0u);
  EXPECT_EQ(bus_.Read32(kFpec + C::kObr), 0x03FFFFFCu);
  EXPECT_EQ(bus_.Read32(kFpec + C::kWrpr), 0xFFFFFFFFu);
  EXPECT_EQ(bus_.Read32(kFlash), 0xFFFFFFFFu);
  // The last word of the 512 KiB array is readable; one byte past it is a bus error.
  EXPECT_EQ(bus_.Read32(kFlash + 512 * 1024 - 4), 0xFFFFFFFFu);
  uint32_t value = 0;
  EXPECT_FALSE(bus_.Read(kFlash + 512 * 1024, 4, value)) << "nothing past the array";
}

TEST_F(Stm32F1FlashControllerTest, BootAliasAtZeroShowsTheFlash) {
  const std::vector<uint8_t> vectors{0x00, 0x50, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
  fpec_.WriteFlash(kFlash, vectors);
  // The bytes 00 50 00 20 read back as the little-endian word 0x20005000.
  EXPECT_EQ(bus_.Read32(0x0), 0x20005000u);
  EXPECT_EQ(bus_.Read32(0x4), 0x08000101u);
}

TEST_F(Stm32F1FlashControllerTest, KeySequenceUnlocksAndLockBitLocksAgain) {
  Unlock();
  bus_.Write32(kCr, C::kCrPg);
  EXPECT_EQ(bus_.Read32(kCr), C::kCrPg);
  // Setting LOCK is not a wrong sequence, so the closing Unlock still succeeds.
  bus_.Write32(kCr, C::kCrLock);
  EXPECT_EQ(bus_.Read32(kCr), C::kCrLock);
  bus_.Write32(kCr, C::kCrPg);
  EXPECT_EQ(bus_.Read32(kCr), C::kCrLock) << "a locked control register ignores writes";
  Unlock();
}

TEST_F(Stm32F1FlashControllerTest, WrongKeySequenceIsABusErrorAndLocksUntilReset) {
  struct Case {
    const char* name;
    std::vector<uint32_t> keys;  // the last one is the wrong one
  };
  const Case cases[] = {
      {"wrong first key", {0x12345678}},
      {"second key first", {C::kKey2}},
      {"wrong second key", {C::kKey1, C::kKey1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting first gives every case a fresh lock.
    bus_.Reset();
    for (size_t i = 0; i + 1 < c.keys.size(); ++i) bus_.Write32(kKeyr, c.keys[i]);
    // For KEY1 then KEY1, the second write is checked against KEY2 and fails.
    EXPECT_FALSE(bus_.Write(kKeyr, 4, c.keys.back()));
    EXPECT_FALSE(bus_.Write(kKeyr, 4, C::kKey1)) << "the right keys no longer help";
    EXPECT_NE(bus_.Read32(kCr) & C::kCrLock, 0u);
    // Reset lifts the lock until reset, as the following Unlock proves.
    bus_.Reset();
    Unlock();
  }
}

TEST_F(Stm32F1FlashControllerTest, ProgramsAHalfWordAndStaysBusyForItsProgrammingTime) {
  Unlock();
  bus_.Write32(kCr, C::kCrPg);
  bus_.Write16(kFlash + 0x100, 0x1234);
  // The cells change at once; BSY only models the 52.5 us program time.
  EXPECT_EQ(Cell(kFlash + 0x100), 0x1234);
  EXPECT_EQ(Sr(), C::kSrBsy);
  bus_.Advance(52'400ns);
  // At 52.4 us it is still busy; the next 100 ns reach 52.5 us and set EOP.
  EXPECT_EQ(Sr(), C::kSrBsy);
  bus_.Advance(100ns);
  EXPECT_EQ(Sr(), C::kSrEop);
  bus_.Write32(kSr, C::kSrEop);
  EXPECT_EQ(Sr(), 0u);
  // The upper half-word stays erased, so the little-endian word reads 0xFFFF1234.
  EXPECT_EQ(bus_.Read32(kFlash + 0x100), 0xFFFF1234u);
  EXPECT_EQ(fpec_.Counters().programs, 1u);
  EXPECT_EQ(fpec_.Counters().bytes_programmed, 2u);
}

TEST_F(Stm32F1FlashControllerTest, AHalfWordWrittenWhileBusyWaitsForTheOneBefore) {
  Unlock();
  bus_.Write32(kCr, C::kCrPg);
  bus_.Write16(kFlash, 0x1111);
  bus_.Write16(kFlash + 2, 0x2222);
  // Two program times add up: 2 x 52.5 us = 105 us, so it is busy at 100 us and done at 105 us.
  bus_.Advance(100us);
  EXPECT_EQ(Sr(), C::kSrBsy);
  bus_.Advance(5us);
  EXPECT_EQ(Sr(), C::kSrEop);
  EXPECT_EQ(bus_.Read32(kFlash), 0x22221111u);
}

TEST_F(Stm32F1FlashControllerTest, ProgrammingRules) {
  struct Case {
    const char* name;
    uint32_t cr;  // written after the unlock
    uint16_t before;
    unsigned size;
    uint32_t value;
    bool bus_ok;
    uint32_t flags;  // status flags after the write, BSY aside
    uint16_t after;
  };
  // Zero may overwrite a programmed cell; word and byte writes are bus errors with no flag; with
  // PG unset, or PG written together with LOCK, the write is accepted and programs nothing.
  const Case cases[] = {
      {"erased cell", C::kCrPg, 0xFFFF, 2, 0xA5A5, true, 0, 0xA5A5},
      {"cell not erased", C::kCrPg, 0x00FF, 2, 0xA5A5, true, C::kSrPgerr, 0x00FF},
      {"zero over a written cell", C::kCrPg, 0x1234, 2, 0x0000, true, 0, 0x0000},
      {"word write", C::kCrPg, 0xFFFF, 4, 0x12345678, false, 0, 0xFFFF},
      {"byte write", C::kCrPg, 0xFFFF, 1, 0x12, false, 0, 0xFFFF},
      {"no PG", 0, 0xFFFF, 2, 0xA5A5, true, 0, 0xFFFF},
      {"PG left set under LOCK", C::kCrPg | C::kCrLock, 0xFFFF, 2, 0xA5A5, true, 0, 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.Reset();
    fpec_.EraseFlash();
    // Each case erases the array, then presets the half-word at the start of page 1.
    const uint8_t before[2] = {static_cast<uint8_t>(c.before), static_cast<uint8_t>(c.before >> 8)};
    fpec_.WriteFlash(kFlash + 0x800, before);
    Unlock();
    // A cr of 0 skips the write, leaving PG clear.
    if (c.cr != 0) bus_.Write32(kCr, c.cr);
    EXPECT_EQ(bus_.Write(kFlash + 0x800, c.size, c.value), c.bus_ok);
    // BSY is masked out because the successful cases are still programming.
    EXPECT_EQ(Sr() & ~C::kSrBsy, c.flags);
    EXPECT_EQ(Cell(kFlash + 0x800), c.after);
  }
}

TEST_F(Stm32F1FlashControllerTest, ErrorFlagsClearByWritingOne) {
  fpec_.ForceErrorFlags(C::kSrPgerr | C::kSrWrprterr | C::kSrEop);
  EXPECT_EQ(Sr(), C::kSrPgerr | C::kSrWrprterr | C::kSrEop);
  bus_.Write32(kSr, C::kSrPgerr);
  EXPECT_EQ(Sr(), C::kSrWrprterr | C::kSrEop);
  // 0x34 covers PGERR, WRPRTERR and EOP (bits 2, 4 and 5).
  bus_.Write32(kSr, 0x34);  // what the vendor algorithm's Init writes
  EXPECT_EQ(Sr(), 0u);
}

TEST_F(Stm32F1FlashControllerTest, PageEraseClearsOnePageAndEndsAfterItsEraseTime) {
  std::vector<uint8_t> zeros(3 * 2048, 0x00);
  // Zeros over pages 2 to 4 show that only page 3 is erased.
  fpec_.WriteFlash(kFlash + 2 * 2048, zeros);
  Unlock();
  // Any address inside the page selects it; the erase is already visible while BSY is set.
  StartPageErase(kFlash + 3 * 2048 + 0x10);
  EXPECT_EQ(Sr(), C::kSrBsy);
  EXPECT_NE(bus_.Read32(kCr) & C::kCrStrt, 0u);
  EXPECT_EQ(fpec_.ReadFlash(kFlash + 3 * 2048, 2048), std::vector<uint8_t>(2048, 0xFF));
  EXPECT_EQ(fpec_.ReadFlash(kFlash + 2 * 2048, 2048), std::vector<uint8_t>(2048, 0x00));
  EXPECT_EQ(fpec_.ReadFlash(kFlash + 4 * 2048, 2048), std::vector<uint8_t>(2048, 0x00));
  // The erase time is 20 ms: after 19.999 ms it is still busy, and the last 1 us ends it.
  bus_.Advance(19'999us);
  EXPECT_EQ(Sr(), C::kSrBsy);
  bus_.Advance(1us);
  EXPECT_EQ(Sr(), C::kSrEop);
  EXPECT_EQ(bus_.Read32(kCr), C::kCrPer) << "STRT clears with BSY";
  EXPECT_EQ(fpec_.Counters().sector_erases, 1u);
}

TEST_F(Stm32F1FlashControllerTest, MassEraseClearsTheWholeArray) {
  // 0x7FFF0 is the start of the last 16 bytes of the 512 KiB array.
  fpec_.WriteFlash(kFlash + 0x7FFF0, std::vector<uint8_t>(16, 0x00));
  fpec_.WriteFlash(kFlash, std::vector<uint8_t>(16, 0x00));
  Unlock();
  bus_.Write32(kCr, C::kCrMer);
  bus_.Write32(kCr, C::kCrMer | C::kCrStrt);
  EXPECT_EQ(Sr(), C::kSrBsy);
  bus_.Advance(20ms);
  EXPECT_EQ(Sr(), C::kSrEop);
  EXPECT_EQ(fpec_.ReadFlash(kFlash, 16), std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(fpec_.ReadFlash(kFlash + 0x7FFF0, 16), std::vector<uint8_t>(16, 0xFF));
  EXPECT_EQ(fpec_.Counters().mass_erases, 1u);
}

TEST_F(Stm32F1FlashControllerTest, WriteProtectedPageGroupRefusesProgramAndErase) {
  // WRP bit 1 guards pages 2 and 3 (4 KiB); bit 31 everything from page 62 up.
  fpec_.SetWriteProtected(kFlash + 3 * 2048, true);
  // Page 3 of 2 KiB pages falls in group 1, clearing bit 1 (0xFFFFFFFD); page 200 clears bit 31 as
  // well (0x7FFFFFFD).
  EXPECT_EQ(bus_.Read32(kFpec + C::kWrpr), 0xFFFFFFFDu);
  fpec_.SetWriteProtected(kFlash + 200 * 2048, true);
  EXPECT_EQ(bus_.Read32(kFpec + C::kWrpr), 0x7FFFFFFDu);
  // Page 2 starts with 0x0000 so that the refused erase can be seen to leave it.
  fpec_.WriteFlash(kFlash + 2 * 2048, std::vector<uint8_t>(2, 0x00));
  Unlock();
  bus_.Write32(kCr, C::kCrPg);
  bus_.Write16(kFlash + 2 * 2048 + 2, 0x1234);
  // Page 62 falls under bit 31 and is refused as well.
  bus_.Write16(kFlash + 62 * 2048, 0x1234);
  EXPECT_EQ(Sr(), C::kSrWrprterr);
  EXPECT_EQ(Cell(kFlash + 2 * 2048 + 2), 0xFFFF);
  EXPECT_EQ(Cell(kFlash + 62 * 2048), 0xFFFF);
  bus_.Write16(kFlash + 4 * 2048, 0x1234);
  EXPECT_EQ(Cell(kFlash + 4 * 2048), 0x1234) << "page 4 is in the next group";
  // 1 ms lets the page 4 program finish before both flags are cleared.
  bus_.Advance(1ms);
  bus_.Write32(kSr, C::kSrWrprterr | C::kSrEop);

  StartPageErase(kFlash + 2 * 2048);
  EXPECT_EQ(Sr(), C::kSrWrprterr);
  EXPECT_EQ(Cell(kFlash + 2 * 2048), 0x0000);
  bus_.Write32(kSr, C::kSrWrprterr);
  // This full write replaces PER with MER, so it requests a mass erase.
  bus_.Write32(kCr, C::kCrMer | C::kCrStrt);
  EXPECT_EQ(Sr(), C::kSrWrprterr) << "no mass erase while any page is protected";
  EXPECT_EQ(Cell(kFlash + 4 * 2048), 0x1234);
}

TEST_F(Stm32F1FlashControllerTest, ReadProtectionMakesArrayReadsBusErrors) {
  fpec_.SetReadProtected(true);
  EXPECT_NE(bus_.Read32(kFpec + C::kObr) & C::kObrRdprt, 0u);
  uint32_t value = 0;
  EXPECT_FALSE(bus_.Read(kFlash, 4, value));
  // The boot alias at 0 is refused as well.
  EXPECT_FALSE(bus_.Read(0x0, 4, value));
  EXPECT_EQ(bus_.Read32(kFpec + C::kSr), 0u) << "the registers stay readable";
  fpec_.SetReadProtected(false);
  EXPECT_TRUE(bus_.Read(kFlash, 4, value));
}

TEST_F(Stm32F1FlashControllerTest, StuckBusyNeverFinishesUntilReleased) {
  Unlock();
  bus_.Write32(kCr, C::kCrPg);
  fpec_.SetStuckBusy(true);
  EXPECT_EQ(Sr(), C::kSrBsy) << "busy even with nothing started";
  bus_.Write16(kFlash, 0x1234);
  // While stuck, ten seconds pass without the timer moving, so the full 52.5 us is still due after
  // release.
  bus_.Advance(10s);
  EXPECT_EQ(Sr(), C::kSrBsy);
  EXPECT_EQ(fpec_.BusyRemaining(), std::chrono::nanoseconds::max());
  fpec_.SetStuckBusy(false);
  bus_.Advance(52'500ns);
  EXPECT_EQ(Sr(), C::kSrEop);
}

TEST_F(Stm32F1FlashControllerTest, InjectedProgramErrorsFailWithPgerr) {
  fpec_.InjectProgramErrors(1);
  Unlock();
  bus_.Write32(kCr, C::kCrPg);
  bus_.Write16(kFlash, 0x1234);
  // Only PGERR shows, with no BSY, since the failed write starts no timer.
  EXPECT_EQ(Sr(), C::kSrPgerr);
  EXPECT_EQ(Cell(kFlash), 0xFFFF);
  bus_.Write16(kFlash, 0x1234);
  EXPECT_EQ(Cell(kFlash), 0x1234) << "only the injected count fails";
}

TEST_F(Stm32F1FlashControllerTest, ResetAbortsTheOperationAndLocks) {
  Unlock();
  StartPageErase(kFlash);
  // Reset cancels the page erase midway: no BSY or EOP, LOCK back on, and nothing left to wait
  // for.
  bus_.Reset();
  EXPECT_EQ(Sr(), 0u);
  EXPECT_EQ(bus_.Read32(kCr), C::kCrLock);
  EXPECT_EQ(fpec_.BusyRemaining(), 0ns);
}

}  // namespace
}  // namespace ostrella::sim
