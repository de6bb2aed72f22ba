#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "tests/sim/Peripheral.h"

namespace ostrella::sim {

// The independent watchdog (IWDG), after RM0008, RM0351 and RM0433: a 12-bit down-counter
// clocked by the LSI oscillator through a prescaler. 0xCCCC in KR starts it, 0xAAAA reloads
// it, 0x5555 opens PR, RLR (and WINR) for writing; when the counter reaches zero the chip
// resets. Option bytes can select the hardware watchdog, which runs from every reset.
class IndependentWatchdog final : public Peripheral {
 public:
  static constexpr uint32_t kKr = 0x00;
  static constexpr uint32_t kPr = 0x04;
  static constexpr uint32_t kRlr = 0x08;
  static constexpr uint32_t kSr = 0x0C;
  static constexpr uint32_t kWinr = 0x10;
  static constexpr uint32_t kSrPvu = 1u << 0;
  static constexpr uint32_t kSrRvu = 1u << 1;
  static constexpr uint32_t kSrWvu = 1u << 2;

  // `has_window`: the STM32L4 and STM32H7 watchdogs have the window register.
  IndependentWatchdog(uint32_t base, uint32_t lsi_hz, bool has_window);

  uint32_t Base() const override { return base_; }
  uint32_t Size() const override { return 0x400; }
  bool Read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool Write(uint32_t offset, unsigned size, uint32_t value) override;
  void Advance(std::chrono::nanoseconds elapsed) override;
  void Reset() override;

  // Asked at every reset whether the option bytes select the hardware watchdog.
  void SetHardwareModeQuery(std::function<bool()> query);
  // Asked whether the debug configuration freezes the watchdog while the core is halted.
  void SetDebugFreezeQuery(std::function<bool()> query) { debug_freeze_ = std::move(query); }
  // The chip tells the watchdog when its core halts and runs again.
  void SetCoreHalted(bool halted) { core_halted_ = halted; }
  // Called from Advance when the counter runs out, after the watchdog has reset itself; the
  // chip resets the rest of itself there.
  void SetExpiryHandler(std::function<void()> handler) { on_expiry_ = std::move(handler); }

  bool Running() const { return running_; }
  uint32_t Counter() const { return counter_; }
  uint64_t Expiries() const { return expiries_; }
  // Time until the counter runs out or a register update finishes; max() when neither can.
  std::chrono::nanoseconds TimeToNextEvent() const;

 private:
  int64_t TickNs() const;
  int64_t UpdateNs() const;
  bool Frozen() const { return core_halted_ && debug_freeze_ && debug_freeze_(); }
  void Expire();

  uint32_t base_;
  uint32_t lsi_hz_;
  bool has_window_;
  std::function<bool()> hardware_mode_;
  std::function<bool()> debug_freeze_;
  std::function<void()> on_expiry_;
  bool core_halted_ = false;
  bool running_ = false;
  bool unlocked_ = false;
  uint32_t counter_ = 0xFFF;
  uint32_t pr_ = 0;
  uint32_t rlr_ = 0xFFF;
  uint32_t winr_ = 0xFFF;
  int64_t tick_progress_ns_ = 0;
  int64_t pr_update_ns_ = 0;
  int64_t rlr_update_ns_ = 0;
  int64_t winr_update_ns_ = 0;
  uint64_t expiries_ = 0;
};

}  // namespace ostrella::sim
