/*
 * Builds the flash side of each supported chip and defines the shared container's few behaviours.
 * Each factory creates the family's controller, an independent watchdog with its base address, LSI
 * frequency and window flag, and a DBGMCU with its register layout, then wires the watchdog to
 * query the controller's option bytes and the DBGMCU's freeze bit. The peripherals are handed to
 * the system as one list for the bus. The container forwards the reset handler to both the
 * watchdog and the controller, and reports the nearer of their pending events.
 */
#include "tests/sim/flash/FlashSystems.h"

#include <algorithm>
#include <utility>

#include "core/Utils/Exceptions.h"
#include "tests/sim/flash/RegisterBlockStub.h"

namespace ostrella::sim {

namespace {

// F1 and L4 map a second flash array at this address; H7 has no boot alias here.
constexpr uint32_t kBootAlias = 0x00000000;

// Hooks the watchdog to the option bytes (hardware watchdog) and to the DBGMCU (debug freeze).
void WireWatchdog(IndependentWatchdog& watchdog, const std::shared_ptr<FlashController>& flash,
                  const std::shared_ptr<DebugMcu>& debug_mcu) {
  // The lambdas hold shared_ptrs, so the watchdog keeps both objects alive, and they are asked
  // again on every use, so later option byte or DBGMCU writes take effect. If the option bytes
  // already select the hardware watchdog, setting this query starts it at once.
  watchdog.SetDebugFreezeQuery([debug_mcu] { return debug_mcu->WatchdogFrozenWhileHalted(); });
  watchdog.SetHardwareModeQuery([flash] { return flash->HardwareWatchdogSelected(); });
}

}  // namespace

FlashSystem::FlashSystem(std::shared_ptr<FlashController> controller,
                         std::shared_ptr<IndependentWatchdog> watchdog,
                         std::shared_ptr<DebugMcu> debug_mcu,
                         std::vector<std::shared_ptr<Peripheral>> peripherals,
                         std::vector<std::shared_ptr<Peripheral>> debug_peripherals)
    : controller_(std::move(controller)),
      watchdog_(std::move(watchdog)),
      debug_mcu_(std::move(debug_mcu)),
      peripherals_(std::move(peripherals)),
      debug_peripherals_(std::move(debug_peripherals)) {
  // The three handles are required because the accessors dereference them; the peripheral lists
  // may be empty.
  if (!controller_) throw ArgumentNullError("controller");
  if (!watchdog_) throw ArgumentNullError("watchdog");
  if (!debug_mcu_) throw ArgumentNullError("debug_mcu");
}

void FlashSystem::SetResetRequestHandler(std::function<void()> handler) {
  // The watchdog gets a copy before the controller takes the moved handler; the reverse order
  // would give the watchdog an empty function.
  watchdog_->SetExpiryHandler(handler);
  controller_->SetResetRequestHandler(std::move(handler));
}

std::chrono::nanoseconds FlashSystem::TimeToNextEvent() const {
  std::chrono::nanoseconds next = watchdog_->TimeToNextEvent();
  const std::chrono::nanoseconds busy = controller_->BusyRemaining();
  // A busy time of zero means the controller is idle and is skipped, or every idle chip would
  // report an event due now. With both idle the watchdog's max() passes through unchanged.
  if (busy > std::chrono::nanoseconds::zero()) next = std::min(next, busy);
  return next;
}

Stm32F1FlashSystem MakeStm32F1FlashSystem(const Stm32F1FlashOptions& options) {
  auto controller = std::make_shared<Stm32F1FlashController>(options);
  // 40 kHz LSI and no window register, unlike the L4 and H7 watchdogs below.
  auto watchdog = std::make_shared<IndependentWatchdog>(0x40003000, 40'000, false);
  // DBGMCU_CR bit 8, DBG_IWDG_STOP.
  auto debug_mcu =
      std::make_shared<DebugMcu>(0xE0042000, DebugMcuLayout{0x10036414, 0x400, 0x04, 1u << 8});
  WireWatchdog(*watchdog, controller, debug_mcu);
  std::vector<std::shared_ptr<Peripheral>> peripherals{
      std::make_shared<FlashArray>(controller),
      std::make_shared<FlashArray>(controller, kBootAlias), controller, watchdog, debug_mcu};
  return Stm32F1FlashSystem(controller, watchdog, debug_mcu, std::move(peripherals));
}

Stm32L4FlashSystem MakeStm32L4FlashSystem(const Stm32L4FlashOptions& options) {
  auto controller = std::make_shared<Stm32L4FlashController>(options);
  auto watchdog = std::make_shared<IndependentWatchdog>(0x40003000, 32'000, true);
  // DBGMCU_APB1FZR1 bit 12, DBG_IWDG_STOP.
  auto debug_mcu =
      std::make_shared<DebugMcu>(0xE0042000, DebugMcuLayout{0x10076415, 0x400, 0x08, 1u << 12});
  WireWatchdog(*watchdog, controller, debug_mcu);
  std::vector<std::shared_ptr<Peripheral>> peripherals{
      std::make_shared<FlashArray>(controller),
      std::make_shared<FlashArray>(controller, kBootAlias), controller, watchdog, debug_mcu};
  return Stm32L4FlashSystem(controller, watchdog, debug_mcu, std::move(peripherals));
}

Stm32H7FlashSystem MakeStm32H7FlashSystem(const Stm32H7FlashOptions& options) {
  auto controller = std::make_shared<Stm32H7FlashController>(options);
  auto watchdog = std::make_shared<IndependentWatchdog>(0x58004800, 32'000, true);
  // DBGMCU_APB4FZ1 bit 18, DBG_IWDG1; a CoreSight component on the debug bus, ST's part 0x450.
  auto debug_mcu = std::make_shared<DebugMcu>(
      0x5C001000, DebugMcuLayout{0x10036450, 0x1000, 0x54, 1u << 18, 0x450});
  WireWatchdog(*watchdog, controller, debug_mcu);
  std::vector<std::shared_ptr<Peripheral>> peripherals{
      std::make_shared<FlashArray>(controller), controller, watchdog, debug_mcu,
      std::make_shared<RegisterBlockStub>(0x58024400, 0x400)};
  // The debug bus holds a second view of the same DBGMCU, so a freeze bit written from either side
  // is read by the watchdog's query.
  return Stm32H7FlashSystem(controller, watchdog, debug_mcu, std::move(peripherals),
                            {debug_mcu->AliasAt(0xE00E1000)});
}

}  // namespace ostrella::sim
