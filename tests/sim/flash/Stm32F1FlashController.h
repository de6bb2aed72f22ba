#pragma once

#include <chrono>
#include <cstdint>

#include "tests/sim/flash/FlashController.h"
#include "tests/sim/flash/FlashOperationTimer.h"
#include "tests/sim/flash/KeySequenceLock.h"

namespace ostrella::sim {

// Busy times of the STM32F103xC/D/E datasheet (typical half-word time; page and mass erase
// are specified as 20 to 40 ms, the lower bound is used).
struct Stm32F1FlashTiming {
  std::chrono::nanoseconds half_word_program{52'500};
  std::chrono::nanoseconds page_erase{std::chrono::milliseconds(20)};
  std::chrono::nanoseconds mass_erase{std::chrono::milliseconds(20)};
};

struct Stm32F1FlashOptions {
  uint32_t flash_size = 512 * 1024;
  uint32_t page_size = 2048;  // high density; 1 KiB on low and medium density parts
  Stm32F1FlashTiming timing;
  // FLASH_OBR as shipped: no read protection, software watchdog, user data 0xFF.
  uint32_t option_bytes = 0x03FFFFFC;
  // FLASH_WRPR as shipped: no page write-protected.
  uint32_t write_protection = 0xFFFFFFFF;
};

// The STM32F1 flash program/erase controller (FPEC) at 0x40022000, after RM0008 and the
// STM32F10xxx flash programming manual: half-word programming of erased cells, page erase,
// mass erase, the key sequence, write protection by page groups and read protection.
class Stm32F1FlashController final : public FlashController {
 public:
  static constexpr uint32_t kRegisterBase = 0x40022000;
  static constexpr uint32_t kFlashBase = 0x08000000;
  static constexpr uint32_t kKey1 = 0x45670123;
  static constexpr uint32_t kKey2 = 0xCDEF89AB;

  static constexpr uint32_t kAcr = 0x00;
  static constexpr uint32_t kKeyr = 0x04;
  static constexpr uint32_t kOptkeyr = 0x08;
  static constexpr uint32_t kSr = 0x0C;
  static constexpr uint32_t kCr = 0x10;
  static constexpr uint32_t kAr = 0x14;
  static constexpr uint32_t kObr = 0x1C;
  static constexpr uint32_t kWrpr = 0x20;

  static constexpr uint32_t kSrBsy = 1u << 0;
  static constexpr uint32_t kSrPgerr = 1u << 2;
  static constexpr uint32_t kSrWrprterr = 1u << 4;
  static constexpr uint32_t kSrEop = 1u << 5;

  static constexpr uint32_t kCrPg = 1u << 0;
  static constexpr uint32_t kCrPer = 1u << 1;
  static constexpr uint32_t kCrMer = 1u << 2;
  static constexpr uint32_t kCrOptpg = 1u << 4;
  static constexpr uint32_t kCrOpter = 1u << 5;
  static constexpr uint32_t kCrStrt = 1u << 6;
  static constexpr uint32_t kCrLock = 1u << 7;
  static constexpr uint32_t kCrOptwre = 1u << 9;
  static constexpr uint32_t kCrErrie = 1u << 10;
  static constexpr uint32_t kCrEopie = 1u << 12;

  static constexpr uint32_t kObrRdprt = 1u << 1;
  static constexpr uint32_t kObrWdgSw = 1u << 2;

  explicit Stm32F1FlashController(Stm32F1FlashOptions options = {});

  void Advance(std::chrono::nanoseconds elapsed) override;
  void Reset() override;
  bool ArrayWrite(uint32_t offset, unsigned size, uint32_t value) override;

  void ForceErrorFlags(uint32_t status_bits) override;
  void SetReadProtected(bool protect) override;
  void SetWriteProtected(uint32_t address, bool protect) override;
  std::chrono::nanoseconds BusyRemaining() const override;
  bool HardwareWatchdogSelected() const override { return (obr_ & kObrWdgSw) == 0; }

  uint32_t PageSize() const { return options_.page_size; }
  // FLASH_WRPR as loaded from the option bytes: a cleared bit protects its page group.
  void SetWriteProtectionRegister(uint32_t wrpr) { wrpr_ = wrpr; }
  // FLASH_OBR as loaded from the option bytes.
  void SetOptionBytesRegister(uint32_t obr);

 private:
  uint32_t ReadRegister(uint32_t offset) const override;
  bool WriteRegister(uint32_t offset, LaneWrite write) override;
  void WriteControl(LaneWrite write);
  void StartErase();
  bool PageWriteProtected(uint32_t page) const;
  uint32_t WrprBitOfPage(uint32_t page) const;

  Stm32F1FlashOptions options_;
  KeySequenceLock lock_;
  KeySequenceLock option_lock_;
  FlashOperationTimer timer_;
  uint32_t acr_ = 0;
  uint32_t sr_ = 0;
  uint32_t cr_ = 0;  // without LOCK and OPTWRE, which the key sequences hold
  uint32_t ar_ = 0;
  uint32_t obr_;
  uint32_t wrpr_;
};

}  // namespace ostrella::sim
