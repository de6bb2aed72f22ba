#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "tests/sim/Peripheral.h"
#include "tests/sim/flash/DebugMcu.h"
#include "tests/sim/flash/FlashArray.h"
#include "tests/sim/flash/FlashController.h"
#include "tests/sim/flash/IndependentWatchdog.h"
#include "tests/sim/flash/Stm32F1FlashController.h"
#include "tests/sim/flash/Stm32H7FlashController.h"
#include "tests/sim/flash/Stm32L4FlashController.h"

namespace ostrella::sim {

// The flash side of one simulated chip: the peripherals to map on its bus (the flash array
// and, where the family has one, its boot alias at 0x00000000; the flash controller; the
// independent watchdog; the DBGMCU; stubs of what the vendor algorithms configure) and the
// handle through which tests look at the cells, inject faults and read counters.
// The models are not thread-safe: the chip serialises every access and every Advance.
class FlashSystem {
 public:
  FlashSystem(std::shared_ptr<FlashController> controller,
              std::shared_ptr<IndependentWatchdog> watchdog, std::shared_ptr<DebugMcu> debug_mcu,
              std::vector<std::shared_ptr<Peripheral>> peripherals,
              std::vector<std::shared_ptr<Peripheral>> debug_peripherals = {});

  // What goes on the system bus, and what goes on the debug bus behind a debug APB access port.
  const std::vector<std::shared_ptr<Peripheral>>& Peripherals() const { return peripherals_; }
  const std::vector<std::shared_ptr<Peripheral>>& DebugPeripherals() const {
    return debug_peripherals_;
  }
  FlashController& Flash() const { return *controller_; }
  IndependentWatchdog& Watchdog() const { return *watchdog_; }
  DebugMcu& DebugUnit() const { return *debug_mcu_; }

  // The chip reports its core halting and running: a watchdog may be frozen while halted.
  void SetCoreHalted(bool halted) { watchdog_->SetCoreHalted(halted); }
  // Called from Advance or a register write when the flash side resets the chip (watchdog
  // expiry, option byte reload); the chip then resets all its peripherals.
  void SetResetRequestHandler(std::function<void()> handler);
  // How far time can jump before a flash operation finishes or the watchdog acts, so that a
  // core spinning on a status register can skip ahead; max() when nothing is pending.
  std::chrono::nanoseconds TimeToNextEvent() const;

 private:
  std::shared_ptr<FlashController> controller_;
  std::shared_ptr<IndependentWatchdog> watchdog_;
  std::shared_ptr<DebugMcu> debug_mcu_;
  std::vector<std::shared_ptr<Peripheral>> peripherals_;
  std::vector<std::shared_ptr<Peripheral>> debug_peripherals_;
};

// A FlashSystem that also gives its controller with the family's own registers and options.
template <class ControllerType>
class FlashSystemOf : public FlashSystem {
 public:
  FlashSystemOf(std::shared_ptr<ControllerType> controller,
                std::shared_ptr<IndependentWatchdog> watchdog, std::shared_ptr<DebugMcu> debug_mcu,
                std::vector<std::shared_ptr<Peripheral>> peripherals,
                std::vector<std::shared_ptr<Peripheral>> debug_peripherals = {})
      : FlashSystem(controller, std::move(watchdog), std::move(debug_mcu), std::move(peripherals),
                    std::move(debug_peripherals)),
        typed_(std::move(controller)) {}

  ControllerType& Controller() const { return *typed_; }

 private:
  std::shared_ptr<ControllerType> typed_;
};

using Stm32F1FlashSystem = FlashSystemOf<Stm32F1FlashController>;
using Stm32L4FlashSystem = FlashSystemOf<Stm32L4FlashController>;
using Stm32H7FlashSystem = FlashSystemOf<Stm32H7FlashController>;

// STM32F103xC/D/E (high density, 512 KiB by default): FPEC at 0x40022000, flash at
// 0x08000000 and its boot alias at 0, IWDG at 0x40003000 on a 40 kHz LSI, DBGMCU at
// 0xE0042000 with IDCODE 0x10036414.
Stm32F1FlashSystem MakeStm32F1FlashSystem(const Stm32F1FlashOptions& options = {});

// STM32L471 (1 MiB dual bank by default): flash interface at 0x40022000, flash at 0x08000000
// (bank 2 from 0x08080000) and its boot alias at 0, IWDG at 0x40003000 on a 32 kHz LSI,
// DBGMCU at 0xE0042000 with IDCODE 0x10076415.
Stm32L4FlashSystem MakeStm32L4FlashSystem(const Stm32L4FlashOptions& options = {});

// STM32H743 (2 MiB, two banks): flash interface at 0x52002000, flash at 0x08000000 (bank 2
// from 0x08100000), IWDG1 at 0x58004800 on a 32 kHz LSI, DBGMCU at 0x5C001000 and on the
// debug bus at 0xE00E1000 (a CoreSight component there) with IDCODE 0x10036450, and a stub of
// the RCC at 0x58024400 that the vendor's flash algorithm writes to.
Stm32H7FlashSystem MakeStm32H7FlashSystem(const Stm32H7FlashOptions& options = {});

}  // namespace ostrella::sim
