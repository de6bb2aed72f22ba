/*
 * Drives the STM32L4 flash model the way firmware would, through a small bus: key writes to KEYR
 * and OPTKEYR, CR writes that select and start an operation, then SR reads while simulated time
 * advances. Every test gets a fresh fixture and so a fresh system, and the tests that loop over
 * cases call bus_.Reset() between cases. Array contents are set up and checked through l4_
 * directly, while every register access goes through bus_ at absolute addresses. The busy times
 * checked here are the Stm32L4FlashTiming defaults, so changing a default moves these
 * expectations.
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
using C = Stm32L4FlashController;

// Absolute register addresses: each controller offset added to the register base.
constexpr uint32_t kBase = 0x40022000;
constexpr uint32_t kKeyr = kBase + C::kKeyr;
constexpr uint32_t kOptkeyr = kBase + C::kOptkeyr;
constexpr uint32_t kSr = kBase + C::kSr;
constexpr uint32_t kCr = kBase + C::kCr;
constexpr uint32_t kFlash = 0x08000000;
// Start of bank 2: kFlash plus half of the default 1 MiB flash size, 0x80000.
constexpr uint32_t kBank2 = 0x08080000;
// The flags that the vendor algorithm clears before each operation.
constexpr uint32_t kAllErrors = 0xC3FA;

class Stm32L4FlashControllerTest : public ::testing::Test {
 protected:
  // The two keys go to KEYR in order. A failed ASSERT inside this helper returns only from Unlock,
  // not from the calling test.
  void Unlock() {
    bus_.Write32(kKeyr, C::kKey1);
    bus_.Write32(kKeyr, C::kKey2);
    ASSERT_EQ(bus_.Read32(kCr) & C::kCrLock, 0u);
  }
  // Two word writes at address and address + 4, which together form one double-word program when
  // PG is set.
  void WriteDoubleWord(uint32_t address, uint32_t low, uint32_t high) {
    bus_.Write32(address, low);
    bus_.Write32(address + 4, high);
  }
  uint32_t Sr() { return bus_.Read32(kSr); }
  // Reads the array through the model itself rather than through bus_.
  std::vector<uint8_t> Bytes(uint32_t address, size_t n) { return l4_.ReadFlash(address, n); }

  Stm32L4FlashSystem system_ = MakeStm32L4FlashSystem();
  // Declared after system_, so it is initialised from an already built system; bus_ likewise takes
  // system_'s peripherals, so this member order must stay.
  C& l4_ = system_.Controller();
  test::PeripheralBus bus_{system_.Peripherals()};
};

TEST_F(Stm32L4FlashControllerTest, ComesOutOfResetLockedWithShippedOptionBytes) {
  EXPECT_EQ(bus_.Read32(kBase + C::kAcr), 0x600u);
  EXPECT_EQ(bus_.Read32(kCr), C::kCrLock | C::kCrOptlock);
  EXPECT_EQ(Sr(), 0u);
  const uint32_t optr = bus_.Read32(kBase + C::kOptr);
  // The default user_options; bit 16 (kOptrIwdgSw) is set, so the software watchdog is selected.
  EXPECT_EQ(optr, 0xFFEFF8AAu);
  EXPECT_NE(optr & C::kOptrIwdgSw, 0u);
  EXPECT_NE(optr & C::kOptrDualbank, 0u);
  EXPECT_FALSE(l4_.HardwareWatchdogSelected());
  // Each area reads 0xFF00FFFF: start page 0xFF in the low byte, above end page 0x00 at bit 16.
  for (uint32_t reg : {C::kWrp1ar, C::kWrp1br, C::kWrp2ar, C::kWrp2br}) {
    EXPECT_EQ(bus_.Read32(kBase + reg), 0xFF00FFFFu) << "area start above its end: disabled";
  }
  // The last word of the 1 MiB array reads erased.
  EXPECT_EQ(bus_.Read32(0x080FFFFC), 0xFFFFFFFFu);
}

TEST_F(Stm32L4FlashControllerTest, WrongKeyIsABusErrorUntilReset) {
  bus_.Write32(kKeyr, C::kKey1);
  // After a wrong second key, even a correct first key is refused with a bus error and CR stays
  // locked; only bus_.Reset() clears this.
  EXPECT_FALSE(bus_.Write(kKeyr, 4, 0x0BADC0DE));
  EXPECT_FALSE(bus_.Write(kKeyr, 4, C::kKey1));
  EXPECT_NE(bus_.Read32(kCr) & C::kCrLock, 0u);
  bus_.Reset();
  Unlock();
}

TEST_F(Stm32L4FlashControllerTest, OptionKeysNeedTheControlRegisterUnlockedFirst) {
  // Option keys given while CR is still locked leave OPTLOCK set.
  bus_.Write32(kOptkeyr, C::kOptKey1);
  bus_.Write32(kOptkeyr, C::kOptKey2);
  EXPECT_NE(bus_.Read32(kCr) & C::kCrOptlock, 0u);
  Unlock();
  bus_.Write32(kOptkeyr, C::kOptKey1);
  bus_.Write32(kOptkeyr, C::kOptKey2);
  // CR reads 0 once both key sequences are done: neither LOCK nor OPTLOCK.
  EXPECT_EQ(bus_.Read32(kCr), 0u);
  bus_.Write32(kCr, C::kCrLock);
  EXPECT_EQ(bus_.Read32(kCr), C::kCrLock | C::kCrOptlock) << "LOCK takes OPTLOCK with it";
}

TEST_F(Stm32L4FlashControllerTest, ProgramsADoubleWordOnItsSecondWord) {
  Unlock();
  // EOPIE is set so that completion shows up as EOP in SR.
  bus_.Write32(kCr, C::kCrPg | C::kCrEopie);
  bus_.Write32(kFlash + 0x10, 0x11223344);
  EXPECT_EQ(Sr(), 0u) << "the first word only waits for its partner";
  EXPECT_EQ(bus_.Read32(kFlash + 0x10), 0xFFFFFFFFu);
  bus_.Write32(kFlash + 0x14, 0x55667788);
  EXPECT_EQ(Sr(), C::kSrBsy);
  EXPECT_EQ(bus_.Read32(kFlash + 0x10), 0x11223344u);
  EXPECT_EQ(bus_.Read32(kFlash + 0x14), 0x55667788u);
  // 81'689 ns plus the 1 ns below is exactly the 81'690 ns double_word_program time; BSY holds
  // until then.
  bus_.Advance(81'689ns);
  EXPECT_EQ(Sr(), C::kSrBsy);
  bus_.Advance(1ns);
  EXPECT_EQ(Sr(), C::kSrEop);
  // One double-word counts as one program of 8 bytes.
  EXPECT_EQ(l4_.Counters().programs, 1u);
  EXPECT_EQ(l4_.Counters().bytes_programmed, 8u);
}

TEST_F(Stm32L4FlashControllerTest, EndOfOperationFlagNeedsItsInterruptEnabled) {
  Unlock();
  // Without EOPIE the finished program leaves SR at 0 even after 1 ms.
  bus_.Write32(kCr, C::kCrPg);
  WriteDoubleWord(kFlash, 1, 2);
  bus_.Advance(1ms);
  EXPECT_EQ(Sr(), 0u);
}

TEST_F(Stm32L4FlashControllerTest, ProgrammingErrors) {
  struct Case {
    const char* name;
    uint32_t cr;
    std::vector<uint8_t> before;  // at kFlash + 0x100
    uint32_t address;             // of the first write
    unsigned size;                // of the first write
    bool second_adjacent;         // a second word at address + 4, else at address + 8
    uint32_t flags;
    bool programmed;
  };
  const std::vector<uint8_t> erased(8, 0xFF);
  const std::vector<uint8_t> written{0, 1, 2, 3, 4, 5, 6, 7};
  // Flags are compared with BSY masked off. In every case the double-word at 0x100 keeps its prior
  // bytes and 0x108 stays erased.
  const Case cases[] = {
      {"without PG", 0, erased, kFlash + 0x100, 4, true, C::kSrPgserr, false},
      {"PG left set under LOCK", C::kCrPg | C::kCrLock, erased, kFlash + 0x100, 4, true,
       C::kSrPgserr, false},
      {"half-word", C::kCrPg, erased, kFlash + 0x100, 2, true, C::kSrSizerr | C::kSrPgserr, false},
      {"first word not double-word aligned", C::kCrPg, erased, kFlash + 0x104, 4, true,
       C::kSrPgaerr | C::kSrPgserr, false},
      {"second word elsewhere", C::kCrPg, erased, kFlash + 0x100, 4, false, C::kSrPgaerr, false},
      {"not erased", C::kCrPg, written, kFlash + 0x100, 4, true, C::kSrProgerr, false},
      {"not erased, error interrupts on", C::kCrPg | C::kCrErrie, written, kFlash + 0x100, 4, true,
       C::kSrProgerr | C::kSrOperr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.Reset();
    // The pre-state is written straight into the array; the reset above returns the controller to
    // its locked state for each case.
    l4_.EraseFlash();
    l4_.WriteFlash(kFlash + 0x100, c.before);
    Unlock();
    bus_.Write32(kCr, c.cr);
    // The first write is accepted on the bus even when it raises an error; errors show only in SR.
    EXPECT_TRUE(bus_.Write(c.address, c.size, 0x12345678));
    // At address + 4 the second word completes the pair; at address + 8 it breaks the pair.
    bus_.Write32(c.second_adjacent ? c.address + 4 : c.address + 8, 0x9ABCDEF0);
    EXPECT_EQ(Sr() & ~C::kSrBsy, c.flags);
    EXPECT_EQ(Bytes(kFlash + 0x100, 8), c.before);
    EXPECT_EQ(Bytes(kFlash + 0x108, 8), erased);
  }
}

TEST_F(Stm32L4FlashControllerTest, ZerosMayOverwriteAProgrammedDoubleWord) {
  // The double-word starts programmed, so the zeros below go over written cells.
  l4_.WriteFlash(kFlash, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  Unlock();
  bus_.Write32(kCr, C::kCrPg);
  WriteDoubleWord(kFlash, 0, 0);
  EXPECT_EQ(Sr() & ~C::kSrBsy, 0u);
  EXPECT_EQ(Bytes(kFlash, 8), std::vector<uint8_t>(8, 0x00));
}

TEST_F(Stm32L4FlashControllerTest, PendingErrorsBlockTheNextProgramAndEraseUntilCleared) {
  Unlock();
  bus_.Write32(kCr, C::kCrPg);
  // A half-word program raises SIZERR together with PGSERR.
  bus_.Write16(kFlash, 0x1234);  // SIZERR
  WriteDoubleWord(kFlash + 8, 1, 2);
  EXPECT_EQ(Sr(), C::kSrSizerr | C::kSrPgserr);
  // With those flags pending, the following double-word is refused and stays erased.
  EXPECT_EQ(Bytes(kFlash + 8, 8), std::vector<uint8_t>(8, 0xFF));
  bus_.Write32(kCr, C::kCrPer | C::kCrStrt);
  EXPECT_EQ(Sr(), C::kSrSizerr | C::kSrPgserr) << "no erase either";
  // The erase request is dropped: STRT reads back 0.
  EXPECT_EQ(bus_.Read32(kCr) & C::kCrStrt, 0u);
  // Writing the error bits to SR clears them, after which programming works again.
  bus_.Write32(kSr, kAllErrors);
  EXPECT_EQ(Sr(), 0u);
  bus_.Write32(kCr, C::kCrPg);
  WriteDoubleWord(kFlash + 8, 1, 2);
  EXPECT_EQ(Sr(), C::kSrBsy);
}

TEST_F(Stm32L4FlashControllerTest, PageEraseTakesItsPageFromPnbAndBker) {
  l4_.WriteFlash(kFlash + 3 * 2048, std::vector<uint8_t>(2048, 0));
  l4_.WriteFlash(kBank2 + 3 * 2048, std::vector<uint8_t>(2048, 0));
  Unlock();
  // The vendor algorithm's page number for bank 2 spills into reserved bit 12.
  bus_.Write32(kCr, (0x203u << 3) | C::kCrBker | C::kCrPer);
  EXPECT_EQ(bus_.Read32(kCr), (3u << 3) | C::kCrBker | C::kCrPer | C::kCrOptlock);
  // Read-modify-write adds STRT while keeping the page and bank selection.
  bus_.Write32(kCr, bus_.Read32(kCr) | C::kCrStrt);
  EXPECT_EQ(Sr(), C::kSrBsy);
  // The erase shows in the array at once, while BSY covers the 22'020 µs page_erase time. BKER
  // selected bank 2, so bank 1's page 3 keeps its zeros.
  EXPECT_EQ(Bytes(kBank2 + 3 * 2048, 2048), std::vector<uint8_t>(2048, 0xFF));
  EXPECT_EQ(Bytes(kFlash + 3 * 2048, 2048), std::vector<uint8_t>(2048, 0x00));
  bus_.Advance(22'019us);
  EXPECT_NE(Sr() & C::kSrBsy, 0u);
  bus_.Advance(1us);
  // After 22'019 + 1 µs SR is 0 (EOPIE is off) and STRT has cleared.
  EXPECT_EQ(Sr(), 0u);
  EXPECT_EQ(bus_.Read32(kCr) & C::kCrStrt, 0u);
}

TEST_F(Stm32L4FlashControllerTest, MassEraseTakesTheBanksThatMerSelects) {
  struct Case {
    const char* name;
    uint32_t mer;
    bool bank1_erased;
    bool bank2_erased;
  };
  const Case cases[] = {
      {"MER1", C::kCrMer1, true, false},
      {"MER2", C::kCrMer2, false, true},
      {"both", C::kCrMer1 | C::kCrMer2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.Reset();
    l4_.WriteFlash(kFlash, std::vector<uint8_t>(8, 0));
    // These 16 bytes straddle the bank boundary: the last 8 of bank 1 and the first 8 of bank 2.
    l4_.WriteFlash(kBank2 - 8, std::vector<uint8_t>(16, 0));
    Unlock();
    // MER bits are written first, and STRT follows in a second write.
    bus_.Write32(kCr, c.mer);
    bus_.Write32(kCr, c.mer | C::kCrStrt);
    EXPECT_EQ(Sr(), C::kSrBsy);
    // 22'130 µs is the mass_erase time, and it covers the two-bank case as well.
    bus_.Advance(22'130us);
    EXPECT_EQ(Sr(), 0u);
    EXPECT_EQ(bus_.Read32(kFlash) == 0xFFFFFFFF, c.bank1_erased);
    // The last word of bank 1 follows bank 1's mass-erase bit.
    EXPECT_EQ(bus_.Read32(kBank2 - 4) == 0xFFFFFFFF, c.bank1_erased);
    EXPECT_EQ(bus_.Read32(kBank2) == 0xFFFFFFFF, c.bank2_erased);
  }
}

TEST_F(Stm32L4FlashControllerTest, WriteProtectionAreasRefuseProgramAndErase) {
  l4_.SetWriteProtected(kBank2 + 5 * 2048, true);
  // Bank 2 page 5 takes area A of bank 2, with start and end both 5.
  EXPECT_EQ(bus_.Read32(kBase + C::kWrp2ar), 0xFF05FF05u);
  Unlock();
  bus_.Write32(kCr, C::kCrPg);
  WriteDoubleWord(kBank2 + 5 * 2048, 1, 2);
  EXPECT_EQ(Sr(), C::kSrWrperr);
  EXPECT_EQ(bus_.Read32(kBank2 + 5 * 2048), 0xFFFFFFFFu);
  bus_.Write32(kSr, kAllErrors);
  // Erasing page 5 of bank 2 is refused with WRPERR.
  bus_.Write32(kCr, (5u << 3) | C::kCrBker | C::kCrPer | C::kCrStrt);
  EXPECT_EQ(Sr(), C::kSrWrperr);
  bus_.Write32(kSr, kAllErrors);
  // Mass erase of bank 2 is refused because that bank holds a protected page.
  bus_.Write32(kCr, C::kCrMer2 | C::kCrStrt);
  EXPECT_EQ(Sr(), C::kSrWrperr);
  bus_.Write32(kSr, kAllErrors);
  bus_.Write32(kCr, C::kCrMer1 | C::kCrStrt);
  EXPECT_EQ(Sr(), C::kSrBsy) << "bank 1 has no protected page";
  l4_.SetWriteProtected(kBank2 + 5 * 2048, false);
  // Release puts the area back to the disabled reset value.
  EXPECT_EQ(bus_.Read32(kBase + C::kWrp2ar), 0xFF00FFFFu);
}

TEST_F(Stm32L4FlashControllerTest, ReadProtectionMakesArrayReadsBusErrors) {
  l4_.SetReadProtected(true);
  // The RDP byte becomes 0xBB instead of the level-0 value 0xAA.
  EXPECT_EQ(bus_.Read32(kBase + C::kOptr) & C::kOptrRdpMask, 0xBBu);
  uint32_t value;
  EXPECT_FALSE(bus_.Read(kFlash, 4, value));
  Unlock();
  bus_.Write32(kCr, C::kCrPg);
  WriteDoubleWord(kFlash, 1, 2);
  // Under read protection, programming raises WRPERR.
  EXPECT_EQ(Sr(), C::kSrWrperr);
}

TEST_F(Stm32L4FlashControllerTest, OptionBytesProgramAndReloadWithAReset) {
  int resets = 0;
  // Counts the reset requests raised by OBL_LAUNCH.
  system_.SetResetRequestHandler([&] { ++resets; });
  Unlock();
  bus_.Write32(kOptkeyr, C::kOptKey1);
  bus_.Write32(kOptkeyr, C::kOptKey2);
  // Clears bit 16 (kOptrIwdgSw) of the shipped 0xFFEFF8AA.
  bus_.Write32(kBase + C::kOptr, 0xFFEEF8AA);  // hardware watchdog
  // option_program takes 22'020 µs, so the 30 ms below is past it.
  bus_.Write32(kCr, C::kCrOptstrt);
  EXPECT_EQ(Sr(), C::kSrBsy);
  bus_.Advance(30ms);
  EXPECT_EQ(bus_.Read32(kCr) & C::kCrOptstrt, 0u);
  // OBL_LAUNCH loads the stored option bytes into the registers and requests one reset;
  // HardwareWatchdogSelected already reads the new OPTR.
  bus_.Write32(kCr, C::kCrOblLaunch);
  EXPECT_EQ(resets, 1);
  EXPECT_TRUE(l4_.HardwareWatchdogSelected());
  bus_.Reset();
  // After the reset OPTR still holds the programmed value.
  EXPECT_EQ(bus_.Read32(kBase + C::kOptr), 0xFFEEF8AAu);
  EXPECT_TRUE(system_.Watchdog().Running()) << "the hardware watchdog runs from reset";
}

TEST_F(Stm32L4FlashControllerTest, OptionRegistersIgnoreWritesWhileOptionLocked) {
  Unlock();
  // Only KEYR has been unlocked. With OPTLOCK set these writes are accepted on the bus but leave
  // the registers unchanged.
  bus_.Write32(kBase + C::kOptr, 0);
  bus_.Write32(kBase + C::kWrp1ar, 0);
  EXPECT_EQ(bus_.Read32(kBase + C::kOptr), 0xFFEFF8AAu);
  EXPECT_EQ(bus_.Read32(kBase + C::kWrp1ar), 0xFF00FFFFu);
}

}  // namespace
}  // namespace ostrella::sim
