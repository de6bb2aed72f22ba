/*
 * Drives the simulated STM32H7 flash controller through a peripheral bus the way target code
 * would: key unlocks, writes to FLASH_CR and to the flash array, reads of FLASH_SR, and simulated
 * time passed with Advance. Every test gets a fresh system from the fixture, and bus_.Reset()
 * inside a test puts the peripherals back to their reset state so several cases can share one
 * fixture. The expected busy times match the default Stm32H7FlashTiming table, where PSIZE 0 to 3
 * picks its x8 to x64 column. h7_ is also used directly to preload cells, inject faults and read
 * the operation counters.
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
using C = Stm32H7FlashController;

constexpr uint32_t kBase = 0x52002000;
constexpr uint32_t kFlash = 0x08000000;
// 1 MiB above kFlash: the start of the second half of a 2 MiB array, where bank 2's cells begin.
constexpr uint32_t kBank2Flash = 0x08100000;
constexpr uint32_t kSector = 128 * 1024;

// Reg adds kBank2 once for bank 1 (the second bank), so Reg(1, kCr) is 0x5200210C.
class Stm32H7FlashControllerTest : public ::testing::Test {
 protected:
  static uint32_t Reg(unsigned bank, uint32_t offset) { return kBase + bank * C::kBank2 + offset; }
  // The ASSERT makes a test that unlocks a bank stop at once if the key sequence did not clear
  // LOCK.
  void Unlock(unsigned bank = 0) {
    bus_.Write32(Reg(bank, C::kKeyr), C::kKey1);
    bus_.Write32(Reg(bank, C::kKeyr), C::kKey2);
    ASSERT_EQ(bus_.Read32(Reg(bank, C::kCr)) & C::kCrLock, 0u);
  }
  // Eight consecutive 32-bit writes fill exactly one 32-byte flash word, with values first_value,
  // first_value + 1, and so on.
  void WriteFlashWord(uint32_t address, uint32_t first_value) {
    for (uint32_t i = 0; i < 8; ++i) bus_.Write32(address + 4 * i, first_value + i);
  }
  uint32_t Sr(unsigned bank = 0) { return bus_.Read32(Reg(bank, C::kSr)); }

  // Members are initialised in declaration order, so system_ must come before h7_ and bus_, which
  // both refer into it.
  Stm32H7FlashSystem system_ = MakeStm32H7FlashSystem();
  C& h7_ = system_.Controller();
  test::PeripheralBus bus_{system_.Peripherals()};
};

TEST_F(Stm32H7FlashControllerTest, ComesOutOfResetLockedWithX64Parallelism) {
  for (unsigned bank : {0u, 1u}) {
    SCOPED_TRACE(bank);
    // 0x31 is LOCK (bit 0) plus PSIZE 3 (3 << 4 = 0x30), the x64 column of the timing table.
    EXPECT_EQ(bus_.Read32(Reg(bank, C::kCr)), 0x31u);
    EXPECT_EQ(Sr(bank), 0u);
    EXPECT_EQ(bus_.Read32(Reg(bank, C::kWpsnCur)), 0xFFu);
    EXPECT_EQ(bus_.Read32(Reg(bank, C::kAcr)), 0x37u) << "ACR shows in both banks";
    EXPECT_EQ(bus_.Read32(Reg(bank, C::kOptcr)) & C::kOptcrOptlock, C::kOptcrOptlock);
  }
  // Equals the option_status default of Stm32H7FlashOptions.
  EXPECT_EQ(bus_.Read32(kBase + C::kOptsrCur), 0x0006AAD0u);
  // The last word of bank 2 reads erased.
  EXPECT_EQ(bus_.Read32(kBank2Flash + 0xFFFFC), 0xFFFFFFFFu);
}

TEST_F(Stm32H7FlashControllerTest, EachBankHasItsOwnKeyLock) {
  Unlock(1);
  EXPECT_EQ(bus_.Read32(Reg(0, C::kCr)) & C::kCrLock, C::kCrLock);
  // Sending KEY2 first is a wrong sequence. After it even a correct KEY1 is refused until reset.
  EXPECT_FALSE(bus_.Write(Reg(0, C::kKeyr), 4, C::kKey2));
  EXPECT_FALSE(bus_.Write(Reg(0, C::kKeyr), 4, C::kKey1)) << "bank 1 locked until reset";
  EXPECT_EQ(bus_.Read32(Reg(1, C::kCr)) & C::kCrLock, 0u);
  bus_.Reset();
  Unlock(0);
}

// With PSIZE 0 a flash word takes 290 us. Seven words fill 28 of the 32 buffer bytes, so only WBNE
// shows. The eighth write commits the buffer: the cells change at once, while QW and BSY stay up
// for the whole busy time.
TEST_F(Stm32H7FlashControllerTest, AFullWriteBufferProgramsOneFlashWord) {
  Unlock();
  bus_.Write32(Reg(0, C::kCr), C::kCrPg);  // PSIZE x8, as the loader writes it
  for (uint32_t i = 0; i < 7; ++i) bus_.Write32(kFlash + 0x40 + 4 * i, 0x10 + i);
  EXPECT_EQ(Sr(), C::kSrWbne);
  EXPECT_EQ(bus_.Read32(kFlash + 0x40), 0xFFFFFFFFu) << "nothing reaches the cells yet";
  bus_.Write32(kFlash + 0x5C, 0x17);
  EXPECT_EQ(Sr(), C::kSrQw | C::kSrBsy);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(bus_.Read32(kFlash + 0x40 + 4 * i), 0x10 + i);
  bus_.Advance(289us);
  EXPECT_EQ(Sr(), C::kSrQw | C::kSrBsy);
  bus_.Advance(1us);
  EXPECT_EQ(Sr(), C::kSrEop);
  // Writing ones to CCR clears every flag that is set, EOP included.
  bus_.Write32(Reg(0, C::kCcr), 0x0FEF0000);
  EXPECT_EQ(Sr(), 0u);
  EXPECT_EQ(h7_.Counters().programs, 1u);
  EXPECT_EQ(h7_.Counters().bytes_programmed, 32u);
}

TEST_F(Stm32H7FlashControllerTest, ProgrammingTimeFollowsPsize) {
  const std::chrono::microseconds times[] = {290us, 180us, 130us, 100us};
  // Each pass writes a different, still erased flash word (kFlash + psize * 32), so the only thing
  // that changes is PSIZE.
  for (uint32_t psize = 0; psize < 4; ++psize) {
    SCOPED_TRACE(psize);
    Unlock();
    bus_.Write32(Reg(0, C::kCr), C::kCrPg | (psize << C::kCrPsizeShift));
    WriteFlashWord(kFlash + psize * 32, 0);
    EXPECT_EQ(h7_.BusyRemaining(), times[psize]);
    bus_.Advance(times[psize]);
    EXPECT_EQ(Sr() & C::kSrQw, 0u);
  }
}

TEST_F(Stm32H7FlashControllerTest, ForceWriteProgramsAPartialBufferWithTheRestErased) {
  Unlock();
  bus_.Write32(Reg(0, C::kCr), C::kCrPg);
  // Bytes 0x21 and 0x24..0x25 of the flash word at 0x20 are written. FW then programs the partial
  // buffer, with every unwritten byte left at 0xFF. Read little-endian, the word at 0x20 is bytes
  // FF AB FF FF, which gives 0xFFFFABFF.
  bus_.Write(kFlash + 0x21, 1, 0xAB);
  bus_.Write(kFlash + 0x24, 2, 0xCDEF);
  bus_.Write32(Reg(0, C::kCr), C::kCrPg | C::kCrFw);
  EXPECT_EQ(Sr(), C::kSrQw | C::kSrBsy);
  EXPECT_EQ(bus_.Read32(Reg(0, C::kCr)) & C::kCrFw, 0u);
  EXPECT_EQ(bus_.Read32(kFlash + 0x20), 0xFFFFABFFu);
  EXPECT_EQ(bus_.Read32(kFlash + 0x24), 0xFFFFCDEFu);
  EXPECT_EQ(bus_.Read32(kFlash + 0x3C), 0xFFFFFFFFu);
}

TEST_F(Stm32H7FlashControllerTest, ProgrammingErrors) {
  struct Case {
    const char* name;
    uint32_t second_address;  // after a first word at kFlash + 0x40
    uint32_t flags;
  };
  // The first case writes a second flash word while the buffer still holds data. The second writes
  // the same four bytes twice, which keeps WBNE set. In both cases nothing reaches the cells.
  const Case cases[] = {
      {"another flash word while the buffer holds data", kFlash + 0x60, C::kSrIncerr},
      {"the same bytes twice", kFlash + 0x40, C::kSrStrberr | C::kSrWbne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.Reset();
    Unlock();
    bus_.Write32(Reg(0, C::kCr), C::kCrPg);
    bus_.Write32(kFlash + 0x40, 1);
    bus_.Write32(c.second_address, 2);
    EXPECT_EQ(Sr(), c.flags);
    EXPECT_EQ(bus_.Read32(kFlash + 0x40), 0xFFFFFFFFu);
  }
  bus_.Reset();
  Unlock();
  bus_.Write32(kFlash, 1);
  EXPECT_EQ(Sr(), C::kSrPgserr) << "a write without PG";

  bus_.Reset();
  Unlock();
  // FLASH_CR reads PG back as set, yet the array refuses the write. Setting LOCK keeps PG from
  // opening a programming sequence.
  bus_.Write32(Reg(0, C::kCr), C::kCrPg | C::kCrLock);
  EXPECT_EQ(bus_.Read32(Reg(0, C::kCr)) & (C::kCrPg | C::kCrLock), C::kCrPg | C::kCrLock);
  WriteFlashWord(kFlash, 1);
  EXPECT_EQ(Sr(), C::kSrPgserr) << "PG left set under LOCK";
  EXPECT_EQ(bus_.Read32(kFlash), 0xFFFFFFFFu);
  EXPECT_EQ(h7_.Counters().programs, 0u);
}

TEST_F(Stm32H7FlashControllerTest, AWrittenFlashWordOnlyLosesBitsWhenWrittenAgain) {
  // Programming only clears bits: 0xF0 AND 0x3C is 0x30 in each byte.
  h7_.WriteFlash(kFlash, std::vector<uint8_t>(32, 0xF0));
  Unlock();
  bus_.Write32(Reg(0, C::kCr), C::kCrPg);
  for (uint32_t i = 0; i < 8; ++i) bus_.Write32(kFlash + 4 * i, 0x3C3C3C3C);
  EXPECT_EQ(bus_.Read32(kFlash), 0x30303030u);
}

TEST_F(Stm32H7FlashControllerTest, SectorEraseInEachBank) {
  // Zeroes run from 4 bytes before sector 2 to 4 bytes past its end. This shows the erase touches
  // only sector 2 and none of the bytes around it.
  h7_.WriteFlash(kFlash + 2 * kSector - 4, std::vector<uint8_t>(kSector + 8, 0));
  h7_.WriteFlash(kBank2Flash + 7 * kSector, std::vector<uint8_t>(16, 0));
  Unlock(0);
  Unlock(1);
  // PSIZE 3 (x64) makes the erase take 1000 ms. The cells are blank as soon as START is set, and
  // the busy time follows.
  bus_.Write32(Reg(0, C::kCr), C::kCrSer | (2u << C::kCrSnbShift) | (3u << C::kCrPsizeShift));
  bus_.Write32(Reg(0, C::kCr), bus_.Read32(Reg(0, C::kCr)) | C::kCrStart);
  EXPECT_EQ(Sr(0), C::kSrQw | C::kSrBsy);
  EXPECT_EQ(h7_.ReadFlash(kFlash + 2 * kSector, kSector), std::vector<uint8_t>(kSector, 0xFF));
  EXPECT_EQ(bus_.Read32(kFlash + 2 * kSector - 4), 0u);
  EXPECT_EQ(bus_.Read32(kFlash + 3 * kSector), 0u);
  bus_.Advance(999ms);
  EXPECT_NE(Sr(0) & C::kSrQw, 0u);
  bus_.Advance(1ms);
  EXPECT_EQ(Sr(0), C::kSrEop);
  EXPECT_EQ(bus_.Read32(Reg(0, C::kCr)) & C::kCrStart, 0u);

  // Bank 2 keeps its own CR. Its PSIZE is 0 (x8), so it takes 2 s, and bank 1's SR stays
  // untouched.
  bus_.Write32(Reg(1, C::kCr), C::kCrSer | (7u << C::kCrSnbShift));
  bus_.Write32(Reg(1, C::kCr), bus_.Read32(Reg(1, C::kCr)) | C::kCrStart);
  EXPECT_EQ(Sr(1), C::kSrQw | C::kSrBsy);
  EXPECT_EQ(Sr(0), C::kSrEop);
  EXPECT_EQ(bus_.Read32(kBank2Flash + 7 * kSector), 0xFFFFFFFFu);
  EXPECT_EQ(h7_.BusyRemaining(), 2s) << "x8 parallelism";
  EXPECT_EQ(h7_.Counters().sector_erases, 2u);
}

TEST_F(Stm32H7FlashControllerTest, BankEraseClearsOneBank) {
  h7_.WriteFlash(kBank2Flash - 4, std::vector<uint8_t>(8, 0));
  Unlock(1);
  // BER alone leaves PSIZE at x8, so the bank erase takes the table's 13 s. The last word of bank
  // 1, just below kBank2Flash, survives.
  bus_.Write32(Reg(1, C::kCr), C::kCrBer);
  bus_.Write32(Reg(1, C::kCr), C::kCrBer | C::kCrStart);
  EXPECT_EQ(bus_.Read32(kBank2Flash), 0xFFFFFFFFu);
  EXPECT_EQ(bus_.Read32(kBank2Flash - 4), 0u);
  bus_.Advance(13s);
  EXPECT_EQ(Sr(1), C::kSrEop);
  EXPECT_EQ(h7_.Counters().mass_erases, 1u);
}

TEST_F(Stm32H7FlashControllerTest, WriteProtectedSectorRefusesProgramAndErase) {
  // The address is in sector 1, so bit 1 of WPSN clears: 0xFF becomes 0xFD.
  h7_.SetWriteProtected(kFlash + kSector + 0x100, true);
  EXPECT_EQ(bus_.Read32(Reg(0, C::kWpsnCur)), 0xFDu);
  Unlock();
  bus_.Write32(Reg(0, C::kCr), C::kCrPg);
  WriteFlashWord(kFlash + kSector, 5);
  EXPECT_EQ(Sr(), C::kSrWrperr);
  EXPECT_EQ(bus_.Read32(kFlash + kSector), 0xFFFFFFFFu);
  bus_.Write32(Reg(0, C::kCr), C::kCrSer | (1u << C::kCrSnbShift) | C::kCrStart);
  EXPECT_EQ(Sr(), C::kSrWrperr);
  bus_.Write32(Reg(0, C::kCcr), C::kSrWrperr);
  // A bank erase is refused too, because the bank holds a protected sector.
  bus_.Write32(Reg(0, C::kCr), C::kCrBer | C::kCrStart);
  EXPECT_EQ(Sr(), C::kSrWrperr);
}

TEST_F(Stm32H7FlashControllerTest, InjectedFaults) {
  h7_.InjectProgramErrors(1);
  Unlock();
  bus_.Write32(Reg(0, C::kCr), C::kCrPg);
  WriteFlashWord(kFlash, 1);
  EXPECT_EQ(Sr(), C::kSrOperr);
  EXPECT_EQ(Sr() & C::kSrErrors, C::kSrOperr) << "inside the loader's error mask";
  bus_.Write32(Reg(0, C::kCcr), C::kSrOperr);
  h7_.ForceBankErrorFlags(1, C::kSrDbeccerr);
  EXPECT_EQ(Sr(1), C::kSrDbeccerr);
  h7_.SetStuckBusy(true);
  EXPECT_EQ(Sr(0), C::kSrQw | C::kSrBsy);
  h7_.SetReadProtected(true);
  uint32_t value;
  EXPECT_FALSE(bus_.Read(kFlash, 4, value));
  // Bits 8..15 of OPTSR hold the RDP byte. Read protection changes it from the 0xAA of level 0.
  EXPECT_EQ((bus_.Read32(kBase + C::kOptsrCur) >> 8) & 0xFF, 0xBBu);
}

TEST_F(Stm32H7FlashControllerTest, NarrowRegisterAccessesUseTheirByteLanes) {
  // EOP is bit 16 and WRPERR bit 17, so byte lane 2 of SR reads 0x03.
  h7_.ForceErrorFlags(C::kSrEop | C::kSrWrperr);
  uint32_t value = 0;
  ASSERT_TRUE(bus_.Read(Reg(0, C::kSr) + 2, 1, value));
  EXPECT_EQ(value, 0x03u);
  ASSERT_TRUE(bus_.Read(Reg(0, C::kSr) + 2, 2, value));
  EXPECT_EQ(value, 0x0003u);
  // 0x01 in lane 2 of CCR is bit 16, so only EOP clears.
  EXPECT_TRUE(bus_.Write(Reg(0, C::kCcr) + 2, 1, 0x01));
  EXPECT_EQ(Sr(), C::kSrWrperr) << "only the written lane clears";
  EXPECT_FALSE(bus_.Write(Reg(0, C::kKeyr), 2, C::kKey1 & 0xFFFF)) << "half a key is a wrong key";
}

TEST_F(Stm32H7FlashControllerTest, OptionStartLoadsTheProgrammedOptions) {
  bus_.Write32(kBase + C::kOptkeyr, C::kOptKey1);
  bus_.Write32(kBase + C::kOptkeyr, C::kOptKey2);
  EXPECT_EQ(bus_.Read32(kBase + C::kOptcr) & C::kOptcrOptlock, 0u);
  // This differs from the reset value only in IWDG1_SW (bit 4), which selects the hardware
  // watchdog.
  bus_.Write32(kBase + C::kOptsrPrg, 0x0006AAC0);  // hardware IWDG1
  bus_.Write32(Reg(1, C::kWpsnPrg), 0x7F);
  // OPTSTART copies OPTSR_PRG and each bank's WPSN_PRG into the matching CUR registers.
  bus_.Write32(kBase + C::kOptcr, C::kOptcrOptstart);
  EXPECT_EQ(bus_.Read32(kBase + C::kOptsrCur), 0x0006AAC0u);
  EXPECT_EQ(bus_.Read32(Reg(1, C::kWpsnCur)), 0x7Fu);
  EXPECT_TRUE(h7_.HardwareWatchdogSelected());
}

}  // namespace
}  // namespace ostrella::sim
