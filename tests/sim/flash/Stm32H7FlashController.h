#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "tests/sim/flash/FlashController.h"
#include "tests/sim/flash/FlashOperationTimer.h"
#include "tests/sim/flash/KeySequenceLock.h"

namespace ostrella::sim {

// Typical busy times of the STM32H743xI datasheet, indexed by the program/erase parallelism
// PSIZE (x8, x16, x32, x64).
struct Stm32H7FlashTiming {
  using Row = std::array<std::chrono::nanoseconds, 4>;
  Row flash_word_program{std::chrono::microseconds(290), std::chrono::microseconds(180),
                         std::chrono::microseconds(130), std::chrono::microseconds(100)};
  Row sector_erase{std::chrono::milliseconds(2000), std::chrono::milliseconds(1800),
                   std::chrono::milliseconds(1100), std::chrono::milliseconds(1000)};
  Row bank_erase{std::chrono::seconds(13), std::chrono::seconds(8), std::chrono::seconds(6),
                 std::chrono::seconds(5)};
};

struct Stm32H7FlashOptions {
  uint32_t flash_size = 2 * 1024 * 1024;  // two banks of half the size each
  Stm32H7FlashTiming timing;
  // FLASH_OPTSR_CUR as shipped: RDP level 0, software watchdog, no reset on stop/standby
  // entry, watchdog frozen in stop and standby.
  uint32_t option_status = 0x0006AAD0;
};

// The STM32H7 flash interface at 0x52002000, after RM0433: per bank a key register, control,
// status and clear registers, a 256-bit write buffer that programs a flash word when full
// (or when forced), sector and bank erase, write protection per sector and read protection.
// Bank 2's registers sit 0x100 above bank 1's and behave the same way. Programming a flash
// word that is not erased only clears bits, as the cells do; the ECC errors that would follow
// on a real part are not modelled.
class Stm32H7FlashController final : public FlashController {
 public:
  static constexpr uint32_t kRegisterBase = 0x52002000;
  static constexpr uint32_t kFlashBase = 0x08000000;
  static constexpr uint32_t kSectorSize = 128 * 1024;
  static constexpr uint32_t kFlashWordSize = 32;
  static constexpr uint32_t kKey1 = 0x45670123;
  static constexpr uint32_t kKey2 = 0xCDEF89AB;
  static constexpr uint32_t kOptKey1 = 0x08192A3B;
  static constexpr uint32_t kOptKey2 = 0x4C5D6E7F;

  // Bank 1 offsets; bank 2's banked registers are kBank2 above them.
  static constexpr uint32_t kBank2 = 0x100;
  static constexpr uint32_t kAcr = 0x00;
  static constexpr uint32_t kKeyr = 0x04;
  static constexpr uint32_t kOptkeyr = 0x08;
  static constexpr uint32_t kCr = 0x0C;
  static constexpr uint32_t kSr = 0x10;
  static constexpr uint32_t kCcr = 0x14;
  static constexpr uint32_t kOptcr = 0x18;
  static constexpr uint32_t kOptsrCur = 0x1C;
  static constexpr uint32_t kOptsrPrg = 0x20;
  static constexpr uint32_t kOptccr = 0x24;
  static constexpr uint32_t kWpsnCur = 0x38;
  static constexpr uint32_t kWpsnPrg = 0x3C;

  static constexpr uint32_t kSrBsy = 1u << 0;
  static constexpr uint32_t kSrWbne = 1u << 1;
  static constexpr uint32_t kSrQw = 1u << 2;
  static constexpr uint32_t kSrCrcBusy = 1u << 3;
  static constexpr uint32_t kSrEop = 1u << 16;
  static constexpr uint32_t kSrWrperr = 1u << 17;
  static constexpr uint32_t kSrPgserr = 1u << 18;
  static constexpr uint32_t kSrStrberr = 1u << 19;
  static constexpr uint32_t kSrIncerr = 1u << 21;
  static constexpr uint32_t kSrOperr = 1u << 22;
  static constexpr uint32_t kSrRdperr = 1u << 23;
  static constexpr uint32_t kSrRdserr = 1u << 24;
  static constexpr uint32_t kSrSneccerr = 1u << 25;
  static constexpr uint32_t kSrDbeccerr = 1u << 26;
  static constexpr uint32_t kSrCrcend = 1u << 27;
  static constexpr uint32_t kSrErrors = 0x07EE0000;

  static constexpr uint32_t kCrLock = 1u << 0;
  static constexpr uint32_t kCrPg = 1u << 1;
  static constexpr uint32_t kCrSer = 1u << 2;
  static constexpr uint32_t kCrBer = 1u << 3;
  static constexpr uint32_t kCrPsizeShift = 4;
  static constexpr uint32_t kCrPsizeMask = 3u << kCrPsizeShift;
  static constexpr uint32_t kCrFw = 1u << 6;
  static constexpr uint32_t kCrStart = 1u << 7;
  static constexpr uint32_t kCrSnbShift = 8;
  static constexpr uint32_t kCrSnbMask = 7u << kCrSnbShift;

  static constexpr uint32_t kOptcrOptlock = 1u << 0;
  static constexpr uint32_t kOptcrOptstart = 1u << 1;
  static constexpr uint32_t kOptsrIwdg1Sw = 1u << 4;
  static constexpr uint32_t kOptsrRdpShift = 8;
  static constexpr uint32_t kOptsrRdpMask = 0xFFu << kOptsrRdpShift;
  static constexpr uint32_t kRdpLevel0 = 0xAA;

  explicit Stm32H7FlashController(Stm32H7FlashOptions options = {});

  void Advance(std::chrono::nanoseconds elapsed) override;
  void Reset() override;
  bool ArrayWrite(uint32_t offset, unsigned size, uint32_t value) override;

  // Raises bits in FLASH_SR1.
  void ForceErrorFlags(uint32_t status_bits) override { ForceBankErrorFlags(0, status_bits); }
  void ForceBankErrorFlags(unsigned bank, uint32_t status_bits);
  void SetReadProtected(bool protect) override;
  // Protects or releases the sector holding `address` (its WPSN bit).
  void SetWriteProtected(uint32_t address, bool protect) override;
  std::chrono::nanoseconds BusyRemaining() const override;
  bool HardwareWatchdogSelected() const override { return (optsr_cur_ & kOptsrIwdg1Sw) == 0; }

  uint32_t BankSize() const { return FlashSize() / 2; }
  // FLASH_OPTSR_CUR as loaded from the option bytes.
  void SetOptionStatus(uint32_t optsr);

 private:
  struct Bank {
    KeySequenceLock lock{kKey1, kKey2};
    FlashOperationTimer timer;
    uint32_t cr = 0;  // without LOCK, which the key sequence holds
    uint32_t sr = 0;
    uint32_t wpsn_cur = 0xFF;
    uint32_t wpsn_prg = 0xFF;
    std::array<uint8_t, kFlashWordSize> buffer{};
    uint32_t buffer_mask = 0;  // one bit per byte of the buffer written
    uint32_t buffer_offset = 0;
  };

  uint32_t ReadRegister(uint32_t offset) const override;
  bool WriteRegister(uint32_t offset, LaneWrite write) override;
  void WriteControl(unsigned bank, LaneWrite write);
  void WriteOptionControl(LaneWrite write);
  void StartErase(unsigned bank);
  void CommitWriteBuffer(unsigned bank);
  unsigned Psize(const Bank& bank) const { return (bank.cr & kCrPsizeMask) >> kCrPsizeShift; }
  bool SectorWriteProtected(unsigned bank, uint32_t sector) const;
  uint32_t SectorsPerBank() const { return BankSize() / kSectorSize; }

  Stm32H7FlashOptions options_;
  std::array<Bank, 2> banks_;
  KeySequenceLock option_lock_;
  uint32_t acr_;
  uint32_t optcr_ = 0;  // without OPTLOCK, which the key sequence holds
  uint32_t optsr_cur_;
  uint32_t optsr_prg_;
};

}  // namespace ostrella::sim
