#include "tests/sim/CortexCore.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <string>

#include "core/Utils/Exceptions.h"

namespace ostrella::sim {

namespace {
constexpr uint32_t kDbgKey = 0xA05F0000;
constexpr uint32_t kCDebugEn = 1u << 0;
constexpr uint32_t kCHalt = 1u << 1;
constexpr uint32_t kCStep = 1u << 2;
constexpr uint32_t kCMaskInts = 1u << 3;
constexpr uint32_t kCSnapStall = 1u << 5;
constexpr uint32_t kSRegRdy = 1u << 16;
constexpr uint32_t kSHalt = 1u << 17;
constexpr uint32_t kSSleep = 1u << 18;
constexpr uint32_t kSLockup = 1u << 19;
constexpr uint32_t kSRetireSt = 1u << 24;
constexpr uint32_t kSResetSt = 1u << 25;
constexpr uint32_t kDcrsrWrite = 1u << 16;
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint64_t kNsPerSecond = 1'000'000'000;
// Cycles one turn of a polling loop takes: a load, a test and a branch.
constexpr uint64_t kPollLoopCycles = 4;
// Slices stay short so that peripherals see time pass while the core runs.
constexpr uint64_t kSliceCycles = 1024;
constexpr uint32_t kThumbWfi = 0xBF30;
constexpr uint32_t kThumbWfe = 0xBF20;

void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw InvalidOperationError(std::string("Unicorn: ") + what + ": " + uc_strerror(err));
  }
}

int UnicornModel(CoreType type) {
  switch (type) {
    case CoreType::CortexM4:
      return UC_CPU_ARM_CORTEX_M4;
    case CoreType::CortexM7:
      return UC_CPU_ARM_CORTEX_M7;
    default:
      return UC_CPU_ARM_CORTEX_M3;
  }
}

constexpr int kSpinRegisters[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                    UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                    UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};
}  // namespace

CortexCore::CortexCore(Config config, MemoryBus& bus) : config_(config), bus_(bus) {
  if (config_.frequency_hz == 0) throw ArgumentError("the core clock must not be zero");
  Check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  try {
    // The model must be chosen before the first mapping, or the engine picks its own core.
    Check(uc_ctl_set_cpu_model(uc_, UnicornModel(config_.type)), "select the core");
    for (const MemoryBus::RamRegion& ram : bus_.RamRegions()) {
      Check(uc_mem_map_ptr(uc_, ram.base, ram.size, UC_PROT_ALL, ram.data), "map RAM");
    }
    for (const auto& [begin, end] : bus_.IoRanges()) {
      windows_.push_back(std::make_unique<IoWindow>(IoWindow{this, static_cast<uint32_t>(begin)}));
      Check(uc_mmio_map(uc_, begin, end - begin, &CortexCore::OnIoRead, windows_.back().get(),
                        &CortexCore::OnIoWrite, windows_.back().get()),
            "map I/O");
    }
    uc_hook hook;
    Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&CortexCore::OnInterrupt),
                      this, 1, 0),
          "hook interrupts");
  } catch (...) {
    uc_close(uc_);
    throw;
  }
  Reset();
}

CortexCore::~CortexCore() { uc_close(uc_); }

uint32_t CortexCore::Pc() {
  uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  return pc;
}

void CortexCore::SetPc(uint32_t pc) {
  pc &= ~1u;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  cannot_fetch_ = false;
}

void CortexCore::Reset() {
  uint32_t zero = 0;
  for (int reg = UC_ARM_REG_R0; reg <= UC_ARM_REG_R12; ++reg) uc_reg_write(uc_, reg, &zero);
  uc_reg_write(uc_, UC_ARM_REG_CONTROL, &zero);
  uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_FAULTMASK, &zero);
  uc_reg_write(uc_, UC_ARM_REG_BASEPRI, &zero);
  uc_reg_write(uc_, UC_ARM_REG_PSP, &zero);
  const uint32_t lr = 0xFFFFFFFF;
  uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
  if (HasFpu()) uc_reg_write(uc_, UC_ARM_REG_FPSCR, &zero);

  uint32_t sp = 0xFFFFFFFF;
  uint32_t pc = 0xFFFFFFFF;
  bool vectors_ok = bus_.Read(config_.reset_vector_table, 4, sp) &&
                    bus_.Read(config_.reset_vector_table + 4, 4, pc);
  sp &= ~3u;
  uc_reg_write(uc_, UC_ARM_REG_MSP, &sp);
  uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
  thumb_ = (pc & 1) != 0;
  SetPc(pc);

  reset_latched_ = true;
  reg_ready_ = false;
  transfer_pending_ = false;
  stop_ = Stop::None;
  control_bits_ &= ~(kCHalt | kCStep);
  if (state_ == State::HeldInReset) return;
  SetState(State::Running);
  if ((control_bits_ & kCDebugEn) != 0 && (demcr_ & kDemcrVcCoreReset) != 0) {
    Halt(kDfsrVcatch);
  } else if (!vectors_ok) {
    EnterLockup();
  }
}

void CortexCore::HoldInReset(bool held) {
  if (held) {
    SetState(State::HeldInReset);
    reset_latched_ = true;
    transfer_pending_ = false;
    return;
  }
  if (state_ != State::HeldInReset) return;
  // A halt requested while the reset was held takes effect as the core leaves reset.
  const bool halt = (control_bits_ & (kCDebugEn | kCHalt)) == (kCDebugEn | kCHalt);
  SetState(State::Running);
  Reset();
  if (halt && state_ != State::Halted) Halt(kDfsrHalted);
}

void CortexCore::BeginSystemReset() {
  control_bits_ &= ~(kCHalt | kCStep);
  HoldInReset(true);
}

void CortexCore::EnterSleep() {
  if (state_ == State::Running) SetState(State::Sleeping);
}

void CortexCore::EnterLockup() {
  if (state_ != State::HeldInReset) SetState(State::Lockup);
}

void CortexCore::TakeHardFault() {
  // No handler runs here: without a debugger halting on its entry the core locks up, as it
  // would in the handler that these tests never provide.
  const bool caught = (control_bits_ & kCDebugEn) != 0 && (demcr_ & kDemcrVcHardErr) != 0;
  if (!caught || !EnterException(kHardFault)) {
    EnterLockup();
    return;
  }
  Halt(kDfsrVcatch);
}

bool CortexCore::EnterException(uint32_t number) {
  // ARMv7-M exception entry: the basic frame on the current stack, EXC_RETURN in lr, the
  // exception number in IPSR and the handler's address from the vector table.
  uint32_t sp = 0, xpsr = 0, handler = 0;
  uc_reg_read(uc_, UC_ARM_REG_SP, &sp);
  uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
  if (!bus_.Read(config_.reset_vector_table + 4 * number, 4, handler)) return false;
  const int frame_registers[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                 UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC};
  const uint32_t frame = (sp - 32) & ~7u;
  uint32_t address = frame;
  for (int reg : frame_registers) {
    uint32_t value = 0;
    uc_reg_read(uc_, reg, &value);
    if (!bus_.Write(address, 4, value)) return false;
    address += 4;
  }
  if (!bus_.Write(address, 4, xpsr)) return false;
  const uint32_t exc_return = 0xFFFFFFF9;  // back to thread mode on the main stack
  uc_reg_write(uc_, UC_ARM_REG_SP, &frame);
  uc_reg_write(uc_, UC_ARM_REG_LR, &exc_return);
  xpsr = (xpsr & ~0x1FFu) | number;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
  thumb_ = (handler & 1) != 0;
  SetPc(handler);
  return true;
}

void CortexCore::SetState(State next) {
  const bool was_halted = state_ == State::Halted;
  state_ = next;
  const bool halted = next == State::Halted;
  if (halted != was_halted && halt_observer_) halt_observer_(halted);
}

void CortexCore::Halt(uint32_t reason) {
  SetState(State::Halted);
  stop_ = Stop::None;
  control_bits_ |= kCHalt;
  dfsr_ |= reason;
  reg_ready_ = false;
}

void CortexCore::Resume() {
  SetState(State::Running);
  reg_ready_ = false;
}

bool CortexCore::Executable() const { return state_ == State::Running && !cannot_fetch_; }

uint32_t CortexCore::ReadDhcsr() {
  uint32_t value = control_bits_;
  if (reg_ready_) value |= kSRegRdy;
  if (state_ == State::Halted) value |= kSHalt;
  if (state_ == State::Sleeping) value |= kSSleep;
  if (state_ == State::Lockup) value |= kSLockup;
  if (retire_latched_) value |= kSRetireSt;
  if (reset_latched_) value |= kSResetSt;
  retire_latched_ = false;
  // Still held in reset: the reset status shows again on the next read.
  reset_latched_ = state_ == State::HeldInReset;
  return value;
}

void CortexCore::WriteDhcsr(uint32_t value) {
  if ((value & 0xFFFF0000) != kDbgKey) return;  // without the key the write is ignored
  // A debugger that leaves Debug state before S_REGRDY is set gets the transfer done first.
  if (transfer_pending_) CompleteRegisterTransfer();
  const uint32_t next = value & (kCDebugEn | kCHalt | kCStep | kCMaskInts | kCSnapStall);
  if ((next & kCDebugEn) == 0) {
    control_bits_ = 0;
    if (state_ == State::Halted) Resume();
    return;
  }
  control_bits_ = next;
  if (state_ == State::HeldInReset) return;
  if ((next & kCHalt) != 0) {
    if (state_ != State::Halted) Halt(kDfsrHalted);
    return;
  }
  if (state_ != State::Halted) return;
  if ((next & kCStep) != 0) {
    Step();
  } else {
    Resume();
  }
}

void CortexCore::Step() {
  Resume();
  stall_ns_ = 0;
  stall_budget_ns_ = 0;
  RunSlice(1);
  if (state_ == State::Running) Halt(kDfsrHalted);
}

void CortexCore::WriteDcrsr(uint32_t value) {
  reg_ready_ = false;
  transfer_pending_ = false;
  // Register transfers take place only in Debug state.
  if (state_ != State::Halted) {
    reg_ready_ = config_.register_ready_while_running == RegisterReadyWhileRunning::Stale;
    return;
  }
  pending_dcrsr_ = value;
  transfer_pending_ = true;
  transfer_ns_left_ = static_cast<int64_t>(
      (uint64_t{config_.register_transfer_cycles} * kNsPerSecond + config_.frequency_hz - 1) /
      config_.frequency_hz);
  if (transfer_ns_left_ == 0) CompleteRegisterTransfer();
}

void CortexCore::CompleteRegisterTransfer() {
  transfer_pending_ = false;
  const uint32_t value = pending_dcrsr_;
  const uint32_t regsel = value & 0x7F;
  // The FP register numbers are reserved on a core without an FPU: the transfer never
  // completes (ARMv7-M leaves it unpredictable; a stale DCRDR must not pass for a value).
  const bool fp_register = regsel == 33 || (regsel >= 64 && regsel <= 95);
  if (fp_register && !HasFpu()) return;
  if ((value & kDcrsrWrite) != 0) {
    WriteRegister(regsel, dcrdr_);
  } else {
    uint32_t read = 0;
    if (ReadRegister(regsel, read)) dcrdr_ = read;
  }
  reg_ready_ = true;
}

bool CortexCore::ReadRegister(uint32_t regsel, uint32_t& value) {
  int reg = UC_ARM_REG_INVALID;
  if (regsel <= 12) {
    reg = UC_ARM_REG_R0 + static_cast<int>(regsel);
  } else if (regsel == 13) {
    reg = UC_ARM_REG_SP;
  } else if (regsel == 14) {
    reg = UC_ARM_REG_LR;
  } else if (regsel == 15) {
    value = Pc();
    return true;
  } else if (regsel == 16) {
    uint32_t xpsr = 0;
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    value = (xpsr & ~kXpsrThumb) | (thumb_ ? kXpsrThumb : 0);
    return true;
  } else if (regsel == 17) {
    reg = UC_ARM_REG_MSP;
  } else if (regsel == 18) {
    reg = UC_ARM_REG_PSP;
  } else if (regsel == 20) {
    uint32_t control = 0, faultmask = 0, basepri = 0, primask = 0;
    uc_reg_read(uc_, UC_ARM_REG_CONTROL, &control);
    uc_reg_read(uc_, UC_ARM_REG_FAULTMASK, &faultmask);
    uc_reg_read(uc_, UC_ARM_REG_BASEPRI, &basepri);
    uc_reg_read(uc_, UC_ARM_REG_PRIMASK, &primask);
    value = (control & 0xFF) << 24 | (faultmask & 0xFF) << 16 | (basepri & 0xFF) << 8 |
            (primask & 0xFF);
    return true;
  } else if (regsel == 33 && HasFpu()) {
    reg = UC_ARM_REG_FPSCR;
  } else if (regsel >= 64 && regsel <= 95 && HasFpu()) {
    reg = UC_ARM_REG_S0 + static_cast<int>(regsel - 64);
  } else {
    return false;
  }
  uc_reg_read(uc_, reg, &value);
  return true;
}

bool CortexCore::WriteRegister(uint32_t regsel, uint32_t value) {
  int reg = UC_ARM_REG_INVALID;
  if (regsel <= 12) {
    reg = UC_ARM_REG_R0 + static_cast<int>(regsel);
  } else if (regsel == 13) {
    reg = UC_ARM_REG_SP;
  } else if (regsel == 14) {
    reg = UC_ARM_REG_LR;
  } else if (regsel == 15) {
    SetPc(value);
    return true;
  } else if (regsel == 16) {
    thumb_ = (value & kXpsrThumb) != 0;
    value |= kXpsrThumb;  // the engine always runs Thumb; a clear T bit faults at resume
    reg = UC_ARM_REG_XPSR;
  } else if (regsel == 17) {
    reg = UC_ARM_REG_MSP;
  } else if (regsel == 18) {
    reg = UC_ARM_REG_PSP;
  } else if (regsel == 20) {
    const uint32_t control = value >> 24 & (HasFpu() ? 0x7u : 0x3u);
    const uint32_t faultmask = value >> 16 & 1;
    const uint32_t basepri = value >> 8 & 0xFF;
    const uint32_t primask = value & 1;
    uc_reg_write(uc_, UC_ARM_REG_CONTROL, &control);
    uc_reg_write(uc_, UC_ARM_REG_FAULTMASK, &faultmask);
    uc_reg_write(uc_, UC_ARM_REG_BASEPRI, &basepri);
    uc_reg_write(uc_, UC_ARM_REG_PRIMASK, &primask);
    return true;
  } else if (regsel == 33 && HasFpu()) {
    reg = UC_ARM_REG_FPSCR;
  } else if (regsel >= 64 && regsel <= 95 && HasFpu()) {
    reg = UC_ARM_REG_S0 + static_cast<int>(regsel - 64);
  } else {
    return false;
  }
  uc_reg_write(uc_, reg, &value);
  return true;
}

uint64_t CortexCore::CyclesFor(std::chrono::nanoseconds elapsed) {
  const uint64_t scaled =
      static_cast<uint64_t>(elapsed.count()) * config_.frequency_hz + cycle_remainder_;
  cycle_remainder_ = scaled % kNsPerSecond;
  return scaled / kNsPerSecond;
}

std::chrono::nanoseconds CortexCore::Run(std::chrono::nanoseconds elapsed) {
  const int64_t slice_ns =
      static_cast<int64_t>(kSliceCycles * kNsPerSecond / config_.frequency_hz) + 1;
  yield_ = false;
  if (transfer_pending_) {
    transfer_ns_left_ -= elapsed.count();
    if (transfer_ns_left_ <= 0) CompleteRegisterTransfer();
  }
  int64_t remaining = elapsed.count();
  while (remaining > 0 && !yield_) {
    if (!Executable()) {
      // Nothing runs: time jumps, but no further than the next event a peripheral acts on, so
      // that what it does (a reset) happens at its own time.
      int64_t step = remaining;
      if (event_horizon_) step = std::clamp<int64_t>(event_horizon_().count(), 1, remaining);
      bus_.AdvanceAll(std::chrono::nanoseconds(step));
      remaining -= step;
      continue;
    }
    const int64_t step = std::min(remaining, slice_ns);
    const uint64_t cycles = CyclesFor(std::chrono::nanoseconds(step));
    // A wait may use the whole remaining time: the instructions before it in this slice are
    // then not charged, an error of one slice at most.
    stall_ns_ = 0;
    stall_budget_ns_ = remaining;
    if (cycles > 0) RunSlice(cycles);
    const int64_t used = std::min(remaining, step + stall_ns_);
    bus_.AdvanceAll(std::chrono::nanoseconds(used));
    remaining -= used;
  }
  yield_ = false;
  return elapsed - std::chrono::nanoseconds(remaining);
}

void CortexCore::RequestYield() {
  yield_ = true;
  if (emulating_) uc_emu_stop(uc_);
}

void CortexCore::FlushWrittenCode() {
  for (const MemoryBus::WrittenRam& written : bus_.TakeWrittenRam()) {
    // The same bytes may be mapped twice (a RAM alias): drop translations at every view.
    for (const MemoryBus::RamRegion& view : bus_.RamRegions()) {
      if (view.data == written.data) {
        uc_ctl_remove_cache(uc_, uint64_t{view.base} + written.begin,
                            uint64_t{view.base} + written.end);
      }
    }
  }
}

void CortexCore::RunSlice(uint64_t cycles) {
  if (!thumb_) {
    TakeHardFault();  // INVSTATE
    return;
  }
  FlushWrittenCode();
  // A spin cut short by the end of the last slice goes on where it stopped; anything else
  // (a halt, a reset, a register write) starts the watch afresh.
  const bool spin_continues = stop_ == Stop::StallBudget;
  stop_ = Stop::None;
  if (!spin_continues) {
    spin_.repeats = 0;
    spin_.waited_ns = 0;
    writes_count_ = 0;
    writes_overflow_ = false;
  }
  const uint32_t start = Pc();
  emulating_ = true;
  const uc_err err = uc_emu_start(uc_, start | 1u, 0xFFFFFFFF, 0, cycles);
  emulating_ = false;
  instructions_ += cycles;
  retire_latched_ = true;
  if (stop_ == Stop::Breakpoint) {
    if ((control_bits_ & kCDebugEn) != 0) {
      Halt(kDfsrBkpt);
    } else {
      TakeHardFault();  // BKPT without a debugger escalates to a HardFault
    }
    return;
  }
  if (stop_ == Stop::BusFault || stop_ == Stop::Fault) {
    TakeHardFault();
    return;
  }
  if (err == UC_ERR_FETCH_PROT && Pc() == start) {
    // Code in flash or another I/O region: the engine cannot run it, the core keeps running.
    cannot_fetch_ = true;
    return;
  }
  if (err != UC_ERR_OK) {
    TakeHardFault();
    return;
  }
  if (stop_ == Stop::StallBudget) return;
  const uint32_t pc = Pc();
  uint32_t previous = 0;
  if (pc >= 2 && bus_.Read(pc - 2, 2, previous) &&
      (previous == kThumbWfi || previous == kThumbWfe)) {
    SetState(State::Sleeping);
  }
}

void CortexCore::OnInterrupt(uc_struct* uc, uint32_t number, void* user) {
  auto* core = static_cast<CortexCore*>(user);
  // 7 is the engine's breakpoint exception; anything else (SVC, undefined) has no handler here.
  core->stop_ = number == 7 ? Stop::Breakpoint : Stop::Fault;
  uc_emu_stop(uc);
}

uint64_t CortexCore::OnIoRead(uc_struct*, uint64_t offset, unsigned size, void* user) {
  auto* window = static_cast<IoWindow*>(user);
  return window->core->IoRead(window->base + static_cast<uint32_t>(offset), size);
}

void CortexCore::OnIoWrite(uc_struct*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  auto* window = static_cast<IoWindow*>(user);
  window->core->IoWriteAccess(window->base + static_cast<uint32_t>(offset), size,
                              static_cast<uint32_t>(value));
}

void CortexCore::ReadSpinRegisters(std::array<uint32_t, 16>& registers) {
  void* pointers[16];
  for (size_t i = 0; i < 16; ++i) pointers[i] = &registers[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kSpinRegisters), pointers, 16);
}

uint64_t CortexCore::IoRead(uint32_t address, unsigned size) {
  const uint32_t resolved = bus_.ResolveAlias(address);
  const int index = bus_.PeripheralIndex(resolved);
  uint32_t value = 0;
  const bool aligned = (resolved & (size - 1)) == 0;
  if (!aligned || (index < 0 ? !bus_.Read(resolved, size, value)
                             : !bus_.ReadPeripheral(index, resolved, size, value))) {
    stop_ = Stop::BusFault;
    uc_emu_stop(uc_);
    return 0;
  }
  if (index < 0) return value;

  // A core polling a status register (same place, same answer, same registers, same writes in
  // between) waits here instead of spinning: only the peripherals involved see the time pass.
  const uint32_t pc = Pc();
  const bool same = !writes_overflow_ && spin_.address == resolved && spin_.size == size &&
                    spin_.value == value && spin_.pc == pc;
  uint32_t result = value;
  if (!same) {
    spin_.repeats = 0;
    spin_.waited_ns = 0;
  } else {
    std::array<uint32_t, 16> registers;
    ReadSpinRegisters(registers);
    const bool periodic = spin_.repeats > 0 && registers == spin_.registers &&
                          writes_count_ == spin_.pattern_size &&
                          std::equal(writes_since_read_.begin(),
                                     writes_since_read_.begin() + static_cast<long>(writes_count_),
                                     spin_.pattern.begin());
    if (periodic) {
      result = Stall(index, resolved, size, value);
      if (result != value) {
        spin_.repeats = 0;
        spin_.waited_ns = 0;
      }
    } else {
      spin_.repeats = 1;
      spin_.registers = registers;
      spin_.pattern = writes_since_read_;
      spin_.pattern_size = writes_count_;
    }
  }
  spin_.address = resolved;
  spin_.size = size;
  spin_.value = result;
  spin_.pc = pc;
  writes_count_ = 0;
  writes_overflow_ = false;
  return result;
}

uint32_t CortexCore::Stall(int index, uint32_t address, unsigned size, uint32_t value) {
  const int64_t period =
      static_cast<int64_t>(kPollLoopCycles * kNsPerSecond / config_.frequency_hz) + 1;
  int written[4];
  size_t written_count = 0;
  for (size_t i = 0; i < spin_.pattern_size; ++i) {
    const int target = bus_.PeripheralIndex(bus_.ResolveAlias(spin_.pattern[i].address));
    if (target >= 0 && target != index &&
        std::find(written, written + written_count, target) == written + written_count) {
      written[written_count++] = target;
    }
  }
  int64_t& waited = spin_.waited_ns;
  while (true) {
    const int64_t allowed = stall_budget_ns_ - stall_ns_;
    if (allowed <= 0) {
      stop_ = Stop::StallBudget;
      uc_emu_stop(uc_);
      return value;
    }
    // Straight to the end of the operation when the peripheral can tell it; otherwise fine
    // steps at first, then steps growing with the wait, so a long wait costs few turns and
    // overshoots by a sixteenth at most.
    const int64_t horizon = spin_horizon_ ? spin_horizon_(bus_.PeripheralAt(index)).count() : 0;
    const int64_t step = std::min(allowed, std::max(period, horizon > 0 ? horizon : waited / 16));
    for (size_t i = 0; i < spin_.pattern_size; ++i) {
      const IoWrite& write = spin_.pattern[i];
      bus_.Write(write.address, write.size, write.value);
    }
    bus_.AdvanceOne(index, std::chrono::nanoseconds(step));
    for (size_t i = 0; i < written_count; ++i) {
      bus_.AdvanceOne(written[i], std::chrono::nanoseconds(step));
    }
    stall_ns_ += step;
    waited += step;
    if (yield_) {
      // A peripheral asked for a reset meanwhile: stop here, the wait is over either way.
      stop_ = Stop::StallBudget;
      uc_emu_stop(uc_);
      return value;
    }
    uint32_t now = 0;
    if (!bus_.ReadPeripheral(index, address, size, now)) {
      stop_ = Stop::BusFault;
      uc_emu_stop(uc_);
      return 0;
    }
    if (now != value) return now;
  }
}

void CortexCore::IoWriteAccess(uint32_t address, unsigned size, uint32_t value) {
  if ((address & (size - 1)) != 0 || !bus_.Write(address, size, value)) {
    stop_ = Stop::BusFault;
    uc_emu_stop(uc_);
    return;
  }
  if (writes_count_ < writes_since_read_.size()) {
    writes_since_read_[writes_count_++] = {address, size, value};
  } else {
    writes_overflow_ = true;
  }
}

}  // namespace ostrella::sim
