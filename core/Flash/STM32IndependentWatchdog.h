#pragma once

#include <cstdint>
#include <optional>

#include "core/Probes/DapAccess/DelayResult.h"

namespace ostrella {

class AccessPort;
class CortexM;

// The independent watchdog (IWDG) of the STM32F1, STM32L4 and STM32H7 lines, as the debugger
// keeps it from resetting the chip. Option bytes can select it "in hardware": it then runs from
// every reset with a period of about half a second, also while the core is halted, and neither a
// vendor's flash algorithm call nor the host's read-back refreshes it. The chip is recognised by
// the DEV_ID of its DBGMCU_IDCODE, never by the target's name; its option bytes tell whether the
// hardware watchdog is selected. The core's part number (CPUID) tells which line's address to
// read the identity code at, so that a genuine chip of a line never meets a faulting read and a
// chip of another core reads nothing at all.
//
// The host refreshes the watchdog before each step that could outlast its period rather than
// freezing it while the core is halted through DBGMCU: a freeze does nothing while the core runs
// (a read leaves the chip's firmware running), and the DBGMCU freeze bits survive a system reset,
// so they would change how the chip behaves under the user's next debugger long after the
// operation. A refresh is one queued write that rides with the transfer after it.
//
// An unrecognised chip, one whose watchdog is selected in software, and one whose firmware has
// set a refresh window get nothing from it beyond the reads that found that out.
class STM32IndependentWatchdog {
 public:
  // DBGMCU_IDCODE: DEV_ID in bits 11:0. The STM32F1 and STM32L4 show it in the Cortex-M's
  // external private peripheral bus, the STM32H7 on its D3 domain's APB4.
  static constexpr uint32_t kIdCodeF1L4 = 0xE0042000;
  static constexpr uint32_t kIdCodeH7 = 0x5C001000;
  static constexpr uint32_t kDevIdMask = 0xFFF;

  // The option bytes as loaded: the bit is set when the watchdog is selected in software.
  static constexpr uint32_t FLASH_OBR_F1 = 0x4002201C;  // WDG_SW
  static constexpr uint32_t kObrWdgSw = 1u << 2;
  static constexpr uint32_t FLASH_OPTR_L4 = 0x40022020;  // IWDG_SW
  static constexpr uint32_t kOptrIwdgSw = 1u << 16;
  static constexpr uint32_t FLASH_OPTSR_CUR_H7 = 0x5200201C;  // IWDG1_SW
  static constexpr uint32_t kOptsrIwdg1Sw = 1u << 4;

  // The watchdog's registers: IWDG on the STM32F1 and STM32L4, IWDG1 on the STM32H7.
  static constexpr uint32_t kIwdgF1L4 = 0x40003000;
  static constexpr uint32_t kIwdg1H7 = 0x58004800;
  static constexpr uint32_t KR = 0x00;
  static constexpr uint32_t PR = 0x04;
  static constexpr uint32_t RLR = 0x08;
  static constexpr uint32_t WINR = 0x10;  // STM32L4 and STM32H7 only
  static constexpr uint32_t kKeyRefresh = 0xAAAA;
  static constexpr uint32_t kKeyAccess = 0x5555;
  // The longest period: prescaler /256 and the largest reload, 26 s on the STM32F1's 40 kHz
  // LSI and 33 s on the 32 kHz LSI of the others.
  static constexpr uint32_t kSlowestPrescaler = 6;
  static constexpr uint32_t kLongestReload = 0xFFF;
  // WINR at its reset value: no window, a refresh is welcome at any time.
  static constexpr uint32_t kNoWindow = 0xFFF;

  // One line of chips: the core, identity code address, DEV_IDs, option bytes and watchdog
  // they share (the table is with the implementation).
  struct Line;

  // A chip not recognised: nothing is ever sent.
  STM32IndependentWatchdog() = default;

  // Reads the identity code through the core's memory port where the lines of the core's part
  // keep it. A read that the chip answers with a fault counts as not recognised, with the fault
  // cleared. On a recognised chip the option bytes follow, and with the hardware watchdog
  // selected on a line that has a window, the window register.
  static STM32IndependentWatchdog Recognise(CortexM& core);

  // The same in steps whose reads ride in the caller's own exchanges, so that a chip whose
  // watchdog needs nothing costs no exchange at all:
  // 1. Queues the identity read; the caller's next flush carries it (a fault there means nothing
  //    is at that address: the caller then drops the guard for an empty one).
  static STM32IndependentWatchdog QueueIdentity(CortexM& core);
  // 2. Takes the identity code and, on a recognised chip, queues the option-byte read.
  void QueueOptionBytes();
  // 3. Takes the option bytes. The window register is read unless a reset has just cleared it.
  enum class Window { ClearedByReset, AsFound };
  void TakeOptionBytes(Window window);

  bool Recognised() const { return iwdg_ != 0; }
  bool HardwareSelected() const { return hardware_; }
  // A hardware watchdog that the host refreshes: no window stands in the way.
  bool Guarded() const { return hardware_ && window_open_; }
  // The watchdog's register block; 0 when the chip was not recognised.
  uint32_t Base() const { return iwdg_; }

  // Gives a guarded watchdog its longest period, then refreshes it. After a reset the period is
  // the shortest, far below a single erase call.
  void Stretch();
  // Restarts a guarded watchdog's period.
  void Refresh();

 private:
  AccessPort* ap_ = nullptr;
  const Line* line_ = nullptr;
  std::optional<DelayResult<uint32_t>> pending_;
  uint32_t iwdg_ = 0;
  bool hardware_ = false;
  bool window_open_ = false;
};

}  // namespace ostrella
