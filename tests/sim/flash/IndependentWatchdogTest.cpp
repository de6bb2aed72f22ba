/*
 * Tests the watchdog and the debug unit through a plain peripheral bus built over a system's
 * peripheral list. The fixture uses the L4 system and counts every reset the flash side requests;
 * further tests build F1 and H7 systems for the 40 kHz watchdog without a window, the identity
 * codes and the H7 debug-bus alias, and the system's choice of the nearer pending event.
 */
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "tests/sim/flash/FlashSystems.h"
#include "tests/sim/flash/testing/PeripheralBus.h"

namespace ostrella::sim {
namespace {

using namespace std::chrono_literals;
using W = IndependentWatchdog;

constexpr uint32_t kIwdg = 0x40003000;

class IndependentWatchdogTest : public ::testing::Test {
 protected:
  IndependentWatchdogTest() {
    // Watchdog expiries and controller reset requests both land in this counter.
    system_.SetResetRequestHandler([this] { ++resets_; });
  }
  void Key(uint32_t key) { bus_.Write32(kIwdg + W::kKr, key); }

  // STM32L4: 32 kHz LSI, so the smallest prescaler ticks every 125 us.
  Stm32L4FlashSystem system_ = MakeStm32L4FlashSystem();
  // Declared after system_, so the reference and the bus are made from an already built system.
  W& iwdg_ = system_.Watchdog();
  test::PeripheralBus bus_{system_.Peripherals()};
  int resets_ = 0;
};

TEST_F(IndependentWatchdogTest, StartsOnlyOnItsKeyAndResetsTheChipWhenItRunsOut) {
  // Ten seconds with no start key leave a software watchdog stopped.
  bus_.Advance(10s);
  EXPECT_FALSE(iwdg_.Running());
  Key(0xCCCC);
  EXPECT_TRUE(iwdg_.Running());
  EXPECT_EQ(iwdg_.TimeToNextEvent(), 4095 * 125us);
  // One nanosecond short of 4095 ticks leaves the counter at 1; the next nanosecond completes the
  // last tick.
  bus_.Advance(4095 * 125us - 1ns);
  EXPECT_EQ(resets_, 0);
  EXPECT_EQ(iwdg_.Counter(), 1u);
  bus_.Advance(1ns);
  EXPECT_EQ(resets_, 1);
  EXPECT_EQ(iwdg_.Expiries(), 1u);
  EXPECT_FALSE(iwdg_.Running()) << "a software watchdog stops at reset";
}

TEST_F(IndependentWatchdogTest, RefreshReloadsTheCounter) {
  Key(0xCCCC);
  for (int i = 0; i < 10; ++i) {
    // 400 ms stays below the 511.875 ms timeout, and the window of 0xFFF never rejects a refresh.
    bus_.Advance(400ms);
    Key(0xAAAA);
  }
  EXPECT_EQ(resets_, 0);
  EXPECT_EQ(iwdg_.Counter(), 0xFFFu);
}

TEST_F(IndependentWatchdogTest, PrescalerAndReloadNeedTheUnlockKeyAndShowTheirUpdate) {
  // Without the unlock key both writes are dropped, as the reads below show.
  bus_.Write32(kIwdg + W::kPr, 6);
  bus_.Write32(kIwdg + W::kRlr, 0x10);
  EXPECT_EQ(bus_.Read32(kIwdg + W::kPr), 0u);
  EXPECT_EQ(bus_.Read32(kIwdg + W::kRlr), 0xFFFu);
  Key(0x5555);
  bus_.Write32(kIwdg + W::kPr, 6);
  bus_.Write32(kIwdg + W::kRlr, 0x10);
  EXPECT_EQ(bus_.Read32(kIwdg + W::kSr), W::kSrPvu | W::kSrRvu);
  // 156.25 us is the five-period update time at 32 kHz, after which both busy flags clear.
  bus_.Advance(5 * 31'250ns);
  EXPECT_EQ(bus_.Read32(kIwdg + W::kSr), 0u);
  EXPECT_EQ(bus_.Read32(kIwdg + W::kPr), 6u);
  Key(0xCCCC);
  // The start key locks the registers again, and the reload loads the new RLR of 0x10, so 16 ticks
  // of 8 ms expire it after exactly 128 ms.
  Key(0xAAAA);
  bus_.Advance(0x10 * 8ms);  // divider 256: 8 ms a tick
  EXPECT_EQ(resets_, 1);
}

TEST_F(IndependentWatchdogTest, HardwareWatchdogRunsFromReset) {
  // The assertions below show that this user option value selects the hardware watchdog.
  system_.Controller().SetUserOptions(0xFFEEF8AA);
  bus_.Reset();
  EXPECT_TRUE(iwdg_.Running());
  // The expiry comes at 511.875 ms; the rest of the second is dropped, so there is one reset, and
  // the hardware watchdog restarts from it.
  bus_.Advance(1s);
  EXPECT_EQ(resets_, 1);
  EXPECT_TRUE(iwdg_.Running()) << "and again after the reset it caused";
}

TEST_F(IndependentWatchdogTest, FrozenWhileTheCoreIsHaltedWhenDebugAsksForIt) {
  Key(0xCCCC);
  system_.SetCoreHalted(true);
  bus_.Advance(1s);
  EXPECT_EQ(resets_, 1) << "halting alone does not freeze it";
  // The expiry stopped the software watchdog, so it is started again.
  Key(0xCCCC);
  bus_.Write32(0xE0042000 + 0x08, 1u << 12);  // DBGMCU_APB1FZR1.DBG_IWDG_STOP
  bus_.Advance(10s);
  EXPECT_EQ(resets_, 1);
  // With no register update pending and the counter frozen, nothing can happen.
  EXPECT_EQ(iwdg_.TimeToNextEvent(), std::chrono::nanoseconds::max());
  system_.SetCoreHalted(false);
  bus_.Advance(1s);
  EXPECT_EQ(resets_, 2);
}

TEST_F(IndependentWatchdogTest, RefreshAboveTheWindowResets) {
  Key(0xCCCC);
  Key(0x5555);
  // Writing WINR reloads the counter to 0xFFF; after 1 ms, 8 ticks later, it is 0xFF7, above
  // 0x800, so the refresh expires the watchdog.
  bus_.Write32(kIwdg + W::kWinr, 0x800);
  bus_.Advance(1ms);
  Key(0xAAAA);
  EXPECT_EQ(resets_, 1);
  Key(0xCCCC);
  Key(0x5555);
  // The expiry reset WINR to 0xFFF, so the window is written again.
  bus_.Write32(kIwdg + W::kWinr, 0x800);
  // 0x800 ticks take the counter to 0x7FF, which is not above the 0x800 window.
  bus_.Advance(0x800 * 125us);
  Key(0xAAAA);
  EXPECT_EQ(resets_, 1) << "inside the window";
}

TEST(IndependentWatchdogF1Test, CountsOnA40kHzLsiWithoutAWindow) {
  Stm32F1FlashSystem system = MakeStm32F1FlashSystem();
  test::PeripheralBus bus(system.Peripherals());
  bus.Write32(kIwdg + W::kKr, 0xCCCC);
  // 4095 ticks of 100 us each at 40 kHz.
  EXPECT_EQ(system.Watchdog().TimeToNextEvent(), 4095 * 100us);
  bus.Write32(kIwdg + W::kKr, 0x5555);
  bus.Write32(kIwdg + W::kWinr, 0x10);
  // Without a window register the write is dropped and WINR reads 0.
  EXPECT_EQ(bus.Read32(kIwdg + W::kWinr), 0u);
}

TEST(DebugMcuTest, IdentityCodesAndTheH7DebugBusAlias) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Peripheral>> peripherals;
    uint32_t address;
    uint32_t idcode;
  };
  // Each system is a temporary, but the copied shared_ptrs keep its peripherals alive for the
  // loop.
  const Case cases[] = {
      {"F1", MakeStm32F1FlashSystem().Peripherals(), 0xE0042000, 0x10036414},
      {"L4", MakeStm32L4FlashSystem().Peripherals(), 0xE0042000, 0x10076415},
      {"H7 system bus", MakeStm32H7FlashSystem().Peripherals(), 0x5C001000, 0x10036450},
      {"H7 debug bus", MakeStm32H7FlashSystem().DebugPeripherals(), 0xE00E1000, 0x10036450},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PeripheralBus bus(c.peripherals);
    EXPECT_EQ(bus.Read32(c.address), c.idcode);
    bus.Write32(c.address, 0);
    EXPECT_EQ(bus.Read32(c.address), c.idcode) << "read-only";
    bus.Write32(c.address + 4, 0x107);
    bus.Reset();
    EXPECT_EQ(bus.Read32(c.address + 4), 0x107u) << "kept over a system reset";
  }
  Stm32H7FlashSystem h7 = MakeStm32H7FlashSystem();
  test::PeripheralBus system_bus(h7.Peripherals());
  test::PeripheralBus debug_bus(h7.DebugPeripherals());
  // Writing the freeze bit through the debug-bus alias sets the same register the watchdog's
  // freeze query reads.
  debug_bus.Write32(0xE00E1000 + 0x54, 1u << 18);
  EXPECT_EQ(system_bus.Read32(0x5C001000 + 0x54), 1u << 18) << "one set of registers";
  EXPECT_TRUE(h7.DebugUnit().WatchdogFrozenWhileHalted());
}

TEST(FlashSystemTest, NextEventIsTheNearerOfFlashAndWatchdog) {
  Stm32F1FlashSystem system = MakeStm32F1FlashSystem();
  test::PeripheralBus bus(system.Peripherals());
  // Nothing has started, so both parts report max().
  EXPECT_EQ(system.TimeToNextEvent(), std::chrono::nanoseconds::max());
  bus.Write32(0x40003000, 0xCCCC);
  // 409.5 ms is 4095 ticks of 100 us.
  EXPECT_EQ(system.TimeToNextEvent(), 409'500us);
  bus.Write32(0x40022004, Stm32F1FlashController::kKey1);
  bus.Write32(0x40022004, Stm32F1FlashController::kKey2);
  bus.Write32(0x40022010, Stm32F1FlashController::kCrMer | Stm32F1FlashController::kCrStrt);
  // The controller's 20 ms busy time is nearer than the watchdog's 409.5 ms, so it wins.
  EXPECT_EQ(system.TimeToNextEvent(), 20ms);
}

}  // namespace
}  // namespace ostrella::sim
