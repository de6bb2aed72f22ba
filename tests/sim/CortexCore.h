#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tests/sim/MemoryBus.h"

struct uc_struct;

namespace ostrella::sim {

enum class CoreType { CortexM3, CortexM4, CortexM7 };

// What DHCSR.S_REGRDY shows after a DCRSR write while the core is not in Debug state, where
// ARMv7-M makes it UNKNOWN. No transfer takes place either way.
enum class RegisterReadyWhileRunning {
  Clear,  // S_REGRDY stays clear
  Stale,  // S_REGRDY sets with DCRDR unchanged: the worst a debugger can meet
};

// The processor: Thumb code run by Unicorn while the core is not halted, and the ARMv7-M debug
// logic that the System Control Space exposes (halting, stepping, register transfers, vector
// catch, reset). Not copyable: it owns the engine.
class CortexCore {
 public:
  struct Config {
    CoreType type = CoreType::CortexM3;
    uint64_t frequency_hz = 8'000'000;  // one instruction a cycle
    // Where the vector table is at reset (address 0 on parts that alias boot memory there).
    uint32_t reset_vector_table = 0;
    // Core cycles from a DCRSR write until its transfer is done and S_REGRDY sets.
    uint32_t register_transfer_cycles = 8;
    RegisterReadyWhileRunning register_ready_while_running = RegisterReadyWhileRunning::Clear;
  };

  enum class State { Running, Halted, Sleeping, Lockup, HeldInReset };

  // The bus is complete before the core exists: the engine maps it once.
  CortexCore(Config config, MemoryBus& bus);
  ~CortexCore();
  CortexCore(const CortexCore&) = delete;
  CortexCore& operator=(const CortexCore&) = delete;

  // Simulated time passes: the core runs when it can, peripherals advance between slices.
  // Returns the time used, which is less than `elapsed` only after RequestYield.
  std::chrono::nanoseconds Run(std::chrono::nanoseconds elapsed);
  // Ends the current Run at the end of the instruction or wait in progress (a peripheral asks
  // for a system reset, which must not happen under the engine's feet).
  void RequestYield();

  // Told whenever the core enters or leaves Debug state (a watchdog may freeze meanwhile).
  void SetHaltObserver(std::function<void(bool halted)> observer) {
    halt_observer_ = std::move(observer);
  }
  // While the core polls `polled`, how far time may jump at once so that the poll sees the
  // change at its true time (a flash operation's end); zero when unknown, in which case the
  // wait moves in growing steps.
  using SpinHorizon = std::function<std::chrono::nanoseconds(const Peripheral& polled)>;
  void SetSpinHorizon(SpinHorizon horizon) { spin_horizon_ = std::move(horizon); }
  // While the core runs no code, how far time may jump before a peripheral acts on its own
  // (a watchdog expiring); max() when nothing is due.
  void SetEventHorizon(std::function<std::chrono::nanoseconds()> horizon) {
    event_horizon_ = std::move(horizon);
  }

  // The debug registers, as the System Control Space decodes them.
  uint32_t ReadDhcsr();  // clears S_RESET_ST and S_RETIRE_ST
  void WriteDhcsr(uint32_t value);
  void WriteDcrsr(uint32_t value);
  uint32_t Dcrdr() const { return dcrdr_; }
  void SetDcrdr(uint32_t value) { dcrdr_ = value; }
  uint32_t Demcr() const { return demcr_; }
  void SetDemcr(uint32_t value) { demcr_ = value & kDemcrWritable; }
  uint32_t Dfsr() const { return dfsr_; }
  void ClearDfsr(uint32_t bits) { dfsr_ &= ~bits; }
  bool HasFpu() const { return config_.type != CoreType::CortexM3; }
  CoreType Type() const { return config_.type; }

  // A local reset: registers from the vector table, debug logic kept, vector catch honoured.
  void Reset();
  // A system reset begins: halt and step requests are dropped and the core is held until
  // HoldInReset(false) ends it with a local reset.
  void BeginSystemReset();

  // Injected states.
  void HoldInReset(bool held);
  void EnterSleep();
  void EnterLockup();
  // A fault with no handler of its own escalates to HardFault: with DEMCR.VC_HARDERR set the
  // core halts on the handler's entry, otherwise it locks up.
  void TakeHardFault();

  State GetState() const { return state_; }
  // Core registers by DCRSR REGSEL number; false for a number this core does not have.
  bool ReadRegister(uint32_t regsel, uint32_t& value);
  bool WriteRegister(uint32_t regsel, uint32_t value);
  uint64_t InstructionsExecuted() const { return instructions_; }

  static constexpr uint32_t kDfsrHalted = 1u << 0;
  static constexpr uint32_t kDfsrBkpt = 1u << 1;
  static constexpr uint32_t kDfsrVcatch = 1u << 3;
  static constexpr uint32_t kDemcrVcCoreReset = 1u << 0;
  static constexpr uint32_t kDemcrVcHardErr = 1u << 10;

 private:
  enum class Stop { None, Breakpoint, BusFault, StallBudget, Fault };
  struct IoWrite {
    uint32_t address;
    unsigned size;
    uint32_t value;
    bool operator==(const IoWrite&) const = default;
  };
  struct SpinWatch {
    uint32_t address = 0;
    unsigned size = 0;
    uint32_t value = 0;
    uint32_t pc = 0;
    int repeats = 0;
    int64_t waited_ns = 0;  // how long this spin has been waited out so far
    std::array<uint32_t, 16> registers{};
    std::array<IoWrite, 4> pattern{};
    size_t pattern_size = 0;
  };

  static constexpr uint32_t kDemcrWritable = 0x010F07F1;
  static constexpr uint32_t kHardFault = 3;

  struct IoWindow {
    CortexCore* core;
    uint32_t base;
  };

  static uint64_t OnIoRead(uc_struct* uc, uint64_t offset, unsigned size, void* user);
  static void OnIoWrite(uc_struct* uc, uint64_t offset, unsigned size, uint64_t value, void* user);
  static void OnInterrupt(uc_struct* uc, uint32_t number, void* user);
  // Pushes the frame and enters the handler of exception `number`; false when the frame or
  // the vector cannot be accessed.
  bool EnterException(uint32_t number);
  uint64_t IoRead(uint32_t address, unsigned size);
  void IoWriteAccess(uint32_t address, unsigned size, uint32_t value);
  uint32_t Stall(int index, uint32_t address, unsigned size, uint32_t value);
  void ReadSpinRegisters(std::array<uint32_t, 16>& registers);

  void CompleteRegisterTransfer();
  void FlushWrittenCode();
  uint64_t CyclesFor(std::chrono::nanoseconds elapsed);
  void RunSlice(uint64_t cycles);
  void SetState(State next);
  void Halt(uint32_t reason);
  void Resume();
  void Step();
  uint32_t Pc();
  void SetPc(uint32_t pc);
  bool Executable() const;

  Config config_;
  MemoryBus& bus_;
  uc_struct* uc_ = nullptr;
  std::vector<std::unique_ptr<IoWindow>> windows_;

  State state_ = State::Running;
  bool cannot_fetch_ = false;  // running code the engine cannot execute (from I/O memory)
  bool thumb_ = true;
  uint32_t control_bits_ = 0;  // C_DEBUGEN, C_HALT, C_STEP, C_MASKINTS, C_SNAPSTALL
  bool reset_latched_ = true;
  bool retire_latched_ = false;
  bool reg_ready_ = false;
  // A DCRSR transfer in progress: the DCRSR value and the time left until it is done.
  bool transfer_pending_ = false;
  uint32_t pending_dcrsr_ = 0;
  int64_t transfer_ns_left_ = 0;
  uint32_t dcrdr_ = 0;
  uint32_t demcr_ = 0;
  uint32_t dfsr_ = 0;
  uint64_t instructions_ = 0;
  uint64_t cycle_remainder_ = 0;
  std::function<void(bool)> halt_observer_;
  SpinHorizon spin_horizon_;
  std::function<std::chrono::nanoseconds()> event_horizon_;
  bool emulating_ = false;
  bool yield_ = false;

  // One slice in flight.
  Stop stop_ = Stop::None;
  int64_t stall_ns_ = 0;
  int64_t stall_budget_ns_ = 0;
  SpinWatch spin_;
  std::array<IoWrite, 4> writes_since_read_{};
  size_t writes_count_ = 0;
  bool writes_overflow_ = false;
};

}  // namespace ostrella::sim
