#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "tests/sim/flash/FlashController.h"
#include "tests/sim/flash/FlashOperationTimer.h"
#include "tests/sim/flash/KeySequenceLock.h"

namespace ostrella::sim {

// Typical busy times of the STM32L471xx datasheet.
struct Stm32L4FlashTiming {
  std::chrono::nanoseconds double_word_program{81'690};
  std::chrono::nanoseconds page_erase{22'020'000};
  std::chrono::nanoseconds mass_erase{22'130'000};
  // Not in the datasheet: an option byte update erases and writes one page.
  std::chrono::nanoseconds option_program{22'020'000};
};

struct Stm32L4FlashOptions {
  uint32_t flash_size = 1024 * 1024;  // two banks of half the size each
  Stm32L4FlashTiming timing;
  // FLASH_OPTR as shipped: RDP level 0, software watchdogs, dual bank.
  uint32_t user_options = 0xFFEFF8AA;
};

// The STM32L4 flash interface at 0x40022000, after RM0351: double-word programming with its
// error checks, page erase per bank, bank mass erase, the key sequences, the user option
// bytes with write-protection areas and read protection. Fast programming is not modelled:
// with FSTPG set, writes follow the standard double-word rules.
class Stm32L4FlashController final : public FlashController {
 public:
  static constexpr uint32_t kRegisterBase = 0x40022000;
  static constexpr uint32_t kFlashBase = 0x08000000;
  static constexpr uint32_t kPageSize = 2048;
  static constexpr uint32_t kKey1 = 0x45670123;
  static constexpr uint32_t kKey2 = 0xCDEF89AB;
  static constexpr uint32_t kOptKey1 = 0x08192A3B;
  static constexpr uint32_t kOptKey2 = 0x4C5D6E7F;

  static constexpr uint32_t kAcr = 0x00;
  static constexpr uint32_t kPdkeyr = 0x04;
  static constexpr uint32_t kKeyr = 0x08;
  static constexpr uint32_t kOptkeyr = 0x0C;
  static constexpr uint32_t kSr = 0x10;
  static constexpr uint32_t kCr = 0x14;
  static constexpr uint32_t kEccr = 0x18;
  static constexpr uint32_t kOptr = 0x20;
  static constexpr uint32_t kPcrop1sr = 0x24;
  static constexpr uint32_t kPcrop1er = 0x28;
  static constexpr uint32_t kWrp1ar = 0x2C;
  static constexpr uint32_t kWrp1br = 0x30;
  static constexpr uint32_t kPcrop2sr = 0x44;
  static constexpr uint32_t kPcrop2er = 0x48;
  static constexpr uint32_t kWrp2ar = 0x4C;
  static constexpr uint32_t kWrp2br = 0x50;

  static constexpr uint32_t kSrEop = 1u << 0;
  static constexpr uint32_t kSrOperr = 1u << 1;
  static constexpr uint32_t kSrProgerr = 1u << 3;
  static constexpr uint32_t kSrWrperr = 1u << 4;
  static constexpr uint32_t kSrPgaerr = 1u << 5;
  static constexpr uint32_t kSrSizerr = 1u << 6;
  static constexpr uint32_t kSrPgserr = 1u << 7;
  static constexpr uint32_t kSrMiserr = 1u << 8;
  static constexpr uint32_t kSrFasterr = 1u << 9;
  static constexpr uint32_t kSrRderr = 1u << 14;
  static constexpr uint32_t kSrOptverr = 1u << 15;
  static constexpr uint32_t kSrBsy = 1u << 16;

  static constexpr uint32_t kCrPg = 1u << 0;
  static constexpr uint32_t kCrPer = 1u << 1;
  static constexpr uint32_t kCrMer1 = 1u << 2;
  static constexpr uint32_t kCrPnbShift = 3;
  static constexpr uint32_t kCrPnbMask = 0xFFu << kCrPnbShift;
  static constexpr uint32_t kCrBker = 1u << 11;
  static constexpr uint32_t kCrMer2 = 1u << 15;
  static constexpr uint32_t kCrStrt = 1u << 16;
  static constexpr uint32_t kCrOptstrt = 1u << 17;
  static constexpr uint32_t kCrFstpg = 1u << 18;
  static constexpr uint32_t kCrEopie = 1u << 24;
  static constexpr uint32_t kCrErrie = 1u << 25;
  static constexpr uint32_t kCrRderrie = 1u << 26;
  static constexpr uint32_t kCrOblLaunch = 1u << 27;
  static constexpr uint32_t kCrOptlock = 1u << 30;
  static constexpr uint32_t kCrLock = 1u << 31;

  static constexpr uint32_t kOptrRdpMask = 0xFF;
  static constexpr uint32_t kOptrRdpLevel0 = 0xAA;
  static constexpr uint32_t kOptrIwdgSw = 1u << 16;
  static constexpr uint32_t kOptrDualbank = 1u << 21;

  explicit Stm32L4FlashController(Stm32L4FlashOptions options = {});

  void Advance(std::chrono::nanoseconds elapsed) override;
  void Reset() override;
  bool ArrayWrite(uint32_t offset, unsigned size, uint32_t value) override;

  void ForceErrorFlags(uint32_t status_bits) override;
  void SetReadProtected(bool protect) override;
  // Uses a free write-protection area of the page's bank (area A, then B) for that one page;
  // releasing disables every area of the bank that covers the page.
  void SetWriteProtected(uint32_t address, bool protect) override;
  std::chrono::nanoseconds BusyRemaining() const override;
  bool HardwareWatchdogSelected() const override { return (registers_.optr & kOptrIwdgSw) == 0; }

  uint32_t BankSize() const { return FlashSize() / 2; }
  // A write-protection area (bank 0 or 1, area 0 = A or 1 = B) over pages first..last of the
  // bank, as the option bytes hold it; first > last disables the area.
  void SetWriteProtectionArea(unsigned bank, unsigned area, uint32_t first, uint32_t last);
  // FLASH_OPTR as loaded from the option bytes.
  void SetUserOptions(uint32_t optr);

 private:
  uint32_t ReadRegister(uint32_t offset) const override;
  bool WriteRegister(uint32_t offset, LaneWrite write) override;
  void WriteControl(LaneWrite write);
  void StartErase();
  void ProgramDoubleWord(uint32_t offset, uint32_t low, uint32_t high);
  void RaiseError(uint32_t error_bits);
  bool PageWriteProtected(uint32_t page) const;
  bool BankWriteProtected(unsigned bank) const;
  void StoreOptionBytes();
  void LoadOptionBytes();

  // The option registers in register order: OPTR, PCROP1SR, PCROP1ER, WRP1AR, WRP1BR,
  // PCROP2SR, PCROP2ER, WRP2AR, WRP2BR.
  struct OptionSet {
    uint32_t optr = 0;
    std::array<uint32_t, 2> pcrop1{0xFFFFFFFF, 0x00000000};
    std::array<uint32_t, 2> wrp1{0xFF00FFFF, 0xFF00FFFF};
    std::array<uint32_t, 2> pcrop2{0xFFFFFFFF, 0x00000000};
    std::array<uint32_t, 2> wrp2{0xFF00FFFF, 0xFF00FFFF};
  };

  template <class Set>
  static auto OptionRegister(Set& set, uint32_t offset) -> decltype(&set.optr);

  Stm32L4FlashOptions options_;
  KeySequenceLock lock_;
  KeySequenceLock option_lock_;
  FlashOperationTimer timer_;
  uint32_t acr_;
  uint32_t sr_ = 0;
  uint32_t cr_ = 0;  // without LOCK and OPTLOCK, which the key sequences hold
  uint32_t eccr_ = 0;
  OptionSet registers_;
  OptionSet stored_;  // the option bytes in flash, loaded into the registers at OBL
  bool first_word_pending_ = false;
  uint32_t first_word_offset_ = 0;
  uint32_t first_word_ = 0;
};

}  // namespace ostrella::sim
