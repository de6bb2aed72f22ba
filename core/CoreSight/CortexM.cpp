/*
 * Drives a Cortex-M core through its debug registers: DHCSR for halt, resume and state, AIRCR for
 * system reset, DEMCR for the reset vector catch, and DCRSR with DCRDR for core register
 * transfers. Each operation is a run of single 32-bit accesses on one access port, with
 * dp_.Flush() called where a queued write must go out before the code goes on. Register names
 * resolve through a shared static table to DCRSR selectors; four negative numbers stand for bytes
 * of the combined CFBP register. ResetAndHalt chains SetResetCatch, InnerReset, a state poll,
 * ClearResetCatch and CheckTBit, in that order.
 */
#include "core/CoreSight/CortexM.h"

#include <bit>
#include <chrono>
#include <map>
#include <string>

#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/DebugPort.h"
#include "core/Logging/LogManager.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {
namespace {

// A 100 ms pause after the reset request, then two separate waits of up to 2 s each: one for the
// core to leave reset, polled every 10 ms, and one for it to halt, polled every 100 ms.
constexpr auto kResetPause = std::chrono::milliseconds(100);
constexpr auto kResetWait = std::chrono::seconds(2);
constexpr auto kAccessPollPause = std::chrono::milliseconds(10);
constexpr auto kHaltPollPause = std::chrono::milliseconds(100);
// Compared with CPUID bits 31:24, the implementer field.
constexpr uint32_t kImplementerArm = 0x41;

struct CorePart {
  uint32_t part;
  const char* name;
  // An FPU is an option on the ARMv7-M and ARMv8-M Mainline cores.
  bool may_have_fpu;
};

// Looked up by CPUID bits 15:4; a part not listed is logged as unknown and is treated as having no
// FPU.
constexpr CorePart kCoreParts[] = {
    {0xC30, "SecurCore SC000", false}, {0xC33, "SecurCore SC300", false},
    {0xC20, "Cortex-M0", false},       {0xC21, "Cortex-M1", false},
    {0xC23, "Cortex-M3", false},       {0xC24, "Cortex-M4", true},
    {0xC27, "Cortex-M7", true},        {0xC60, "Cortex-M0+", false},
    {0xD20, "Cortex-M23", false},      {0xD21, "Cortex-M33", true},
    {0xD31, "Cortex-M35P", true},      {0xD22, "Cortex-M55", true},
    {0xD23, "Cortex-M85", true},       {0x132, "Star-MC1", true},
};

const CorePart* FindCorePart(uint32_t part) {
  for (const CorePart& core : kCoreParts) {
    if (core.part == part) return &core;
  }
  return nullptr;
}

// Built once, on first use. Values are DCRSR selectors, except the four negative entries, which
// mark a byte of CFBP (20) that CfbpShift picks out.
const std::map<std::string, int32_t, std::less<>>& CoreRegisters() {
  static const std::map<std::string, int32_t, std::less<>> registers = [] {
    std::map<std::string, int32_t, std::less<>> table{
        {"sp", 13},      {"r13", 13},       {"lr", 14},      {"r14", 14},     {"pc", 15},
        {"r15", 15},     {"xpsr", 16},      {"msp", 17},     {"psp", 18},     {"cfbp", 20},
        {"control", -4}, {"faultmask", -3}, {"basepri", -2}, {"primask", -1}, {"fpscr", 33},
    };
    // r0 to r12 map to 0 to 12, and s0 to s31 to 64 to 95, the range that ReadCoreRegister returns
    // as floats.
    for (int32_t r = 0; r <= 12; ++r) table.emplace("r" + std::to_string(r), r);
    for (int32_t s = 0; s <= 31; ++s) table.emplace("s" + std::to_string(s), CortexM::kRegS0 + s);
    return table;
  }();
  return registers;
}

bool IsCfbpByte(int32_t number) { return number >= -4 && number <= -1; }

// The bit offset of the byte in CFBP: -1 (primask) gives 0, -2 (basepri) 8, -3 (faultmask) 16 and
// -4 (control) 24.
uint32_t CfbpShift(int32_t number) { return static_cast<uint32_t>(8 * (-number - 1)); }

// Register numbers that only a core with an FPU has: without one, the core never completes
// their transfer, and DCRDR keeps whatever it held before.
bool IsFpuRegister(int32_t number) {
  return number == CortexM::kRegFpscr ||
         (number >= CortexM::kRegS0 && number < CortexM::kRegS0 + 32);
}

// The whole list is checked before any access, so a list holding one FPU register sends nothing at
// all to a core without an FPU.
void RefuseFpu(const std::vector<int32_t>& numbers, bool has_fpu) {
  for (int32_t number : numbers) {
    if (IsFpuRegister(number) && !has_fpu) {
      throw Exception("attempt to read FPU register without FPU");
    }
  }
}

// Takes the DHCSR value read after a transfer; with S_REGRDY clear, DCRDR does not hold the
// register.
void CheckRegisterReady(uint32_t dhcsr, const std::string& name) {
  if ((dhcsr & CortexM::S_REGRDY) == 0) {
    throw Exception("core register " + name + " transfer did not complete (S_REGRDY clear)");
  }
  // Outside Debug state no transfer takes place, yet S_REGRDY may read set (ARMv7-M leaves it
  // UNKNOWN there): DCRDR would hold a stale value, and a write would be lost.
  if ((dhcsr & CortexM::S_HALT) == 0) {
    throw Exception("core register " + name + " transfer failed: the core is not halted");
  }
}

}  // namespace

CortexM::CortexM(DapAccessCmsisDap& probe, DebugPort& dp, AccessPort& ap,
                 std::shared_ptr<ILogger> logger)
    : probe_(probe),
      dp_(dp),
      ap_(ap),
      logger_(logger ? std::move(logger) : LogManager::GetLogger<CortexM>()) {}

// Dropping the cache makes Cpuid read CPUID from the target again instead of returning an earlier
// value.
void CortexM::ReadCoreType() {
  cpuid_.reset();
  const uint32_t cpuid = Cpuid();
  // A different implementer only draws a warning; detection goes on.
  if ((cpuid >> 24) != kImplementerArm) logger_->LogWarning("CPU implementer is not ARM!");
  // Example: CPUID 0x410FC241 gives part 0xC24, listed as Cortex-M4.
  const uint32_t part = (cpuid >> 4) & 0xFFF;
  const CorePart* core = FindCorePart(part);
  if (core) {
    logger_->LogInformation(std::string("CPU core is ") + core->name);
  } else {
    logger_->LogWarning("Unknown core");
  }
  constexpr uint32_t kSinglePrecision = 0xF0;
  // MVFR0 is read only for a listed part that may have an FPU; any nonzero bit in its 7:4 field
  // counts as present, and every other case leaves has_fpu_ false.
  has_fpu_ =
      core && core->may_have_fpu && (ap_.Read32(MVFR0, true).Value() & kSinglePrecision) != 0;
}

uint32_t CortexM::Cpuid() {
  if (!cpuid_) cpuid_ = ap_.Read32(CPUID, true).Value();
  return *cpuid_;
}

void CortexM::Halt() {
  ap_.WriteMemory(DHCSR, DHCSR_HALT, 32);
  dp_.Flush();
}

void CortexM::Resume() {
  // A core that is sleeping, locked up, in reset or running is left alone, and each call costs at
  // least one DHCSR read.
  if (GetState() != State::Halted) return;
  ap_.WriteMemory(DHCSR, DHCSR_RESUME, 32);
  dp_.Flush();
}

CortexM::State CortexM::GetState() {
  const uint32_t dhcsr = ap_.ReadMemory(DHCSR, 32, true).Value();
  // Checks run in priority order of reset, lockup, sleep and halt, so a core that is both halted
  // and locked up reports Lockup.
  if (dhcsr & S_RESET_ST) {
    // S_RESET_ST is sticky: only a second read tells a core still held in reset.
    const uint32_t again = ap_.ReadMemory(DHCSR, 32, true).Value();
    // Reset needs S_RESET_ST still set on the second read with S_RETIRE_ST clear; otherwise the
    // bits of the first read decide the state.
    if ((again & S_RESET_ST) && !(again & S_RETIRE_ST)) return State::Reset;
  }
  if (dhcsr & S_LOCKUP) return State::Lockup;
  if (dhcsr & S_SLEEP) return State::Sleeping;
  if (dhcsr & S_HALT) return State::Halted;
  return State::Running;
}

void CortexM::Reset(ResetType type) {
  // The hardware path leaves everything to the debug port and writes nothing to AIRCR.
  if (type == ResetType::Hardware) {
    dp_.Reset();
    return;
  }
  // Only a transfer error is caught, and the queue is flushed again after it; any other exception
  // passes out.
  try {
    ap_.WriteMemory(AIRCR, AIRCR_SYSRESETREQ, 32);
    dp_.Flush();
  } catch (const DAPAccessIntf::TransferError&) {
    // The chip may reset before it acknowledges the request.
    dp_.Flush();
  }
}

// The core is halted before DEMCR is read and changed. VC_CORERESET is written only when it is
// clear, and DEMCR's other bits are kept.
void CortexM::SetResetCatch() {
  ap_.WriteMemory(DHCSR, DHCSR_HALT, 32);
  dp_.Flush();
  const uint32_t demcr = ap_.Read32(DEMCR, true).Value();
  if ((demcr & DEMCR_VC_CORERESET) == 0) {
    ap_.WriteMemory(DEMCR, demcr | DEMCR_VC_CORERESET, 32);
  }
}

// Clears only the catch bit, keeping the rest of DEMCR as read, and writes nothing when the bit is
// already clear.
void CortexM::ClearResetCatch() {
  const uint32_t demcr = ap_.Read32(DEMCR, true).Value();
  if (demcr & DEMCR_VC_CORERESET) {
    ap_.WriteMemory(DEMCR, demcr & ~DEMCR_VC_CORERESET, 32);
  }
}

void CortexM::PerformReset() {
  ap_.WriteMemory(AIRCR, AIRCR_SYSRESETREQ, 32);
  dp_.Flush();
  // Further accesses wait this pause out after the reset request.
  SleepFor(kResetPause);
}

void CortexM::InnerReset() {
  PerformReset();
  // Debug port recovery runs before the core is polled, since every core access goes through it.
  dp_.PostResetRecovery();
  PostResetCoreAccesibilityTest();
}

void CortexM::PostResetCoreAccesibilityTest() {
  const Stopwatch stopwatch;
  bool any_read = false;
  // Polls DHCSR until S_RESET_ST reads clear. A transfer error is flushed and retried after the
  // pause instead of ending the wait.
  while (stopwatch.Elapsed() < kResetWait) {
    try {
      const uint32_t dhcsr = ap_.Read32(DHCSR, true).Value();
      any_read = true;
      if ((dhcsr & S_RESET_ST) == 0) return;
    } catch (const DAPAccessIntf::TransferError&) {
      dp_.Flush();
    }
    SleepFor(kAccessPollPause);
  }
  // any_read tells a core that answered but stayed in reset from one that never answered in 2 s;
  // neither case throws.
  logger_->LogError(any_read ? "Core did not come out of reset within timeout"
                             : "Core is not accessible after reset");
}

void CortexM::ResetAndHalt() {
  SetResetCatch();
  InnerReset();
  const Stopwatch stopwatch;
  State state = State::Running;
  bool settled = false;
  // Polls until the state is Halted, Sleeping or Lockup; only Reset and Running keep the loop
  // going.
  while (stopwatch.Elapsed() < kResetWait) {
    state = GetState();
    if (state != State::Reset && state != State::Running) {
      settled = true;
      break;
    }
    SleepFor(kHaltPollPause);
  }
  if (!settled) {
    // The state is logged by its number, such as 3 for a core still in Reset or 1 for Running.
    logger_->LogError("Timed out waiting for core to halt after reset (state is " +
                      std::to_string(static_cast<int32_t>(state)) + ")");
  }
  // The catch is cleared and the T bit checked even after a timeout.
  ClearResetCatch();
  CheckTBit();
}

void CortexM::CheckTBit() {
  // Only a halted core's xPSR is read, because a register transfer needs Debug state (see
  // CheckRegisterReady).
  if (GetState() != State::Halted) return;
  const uint32_t xpsr = ReadCoreRegisterRaw("xpsr");
  if ((xpsr & XPSR_T) == 0) {
    WriteCoreRegisterRaw("xpsr", xpsr | XPSR_T);
    logger_->LogWarning(
        "T bit in XPSR is invalid; the vector table may be invalid or corrupt, auto fix it");
  }
}

std::optional<int32_t> CortexM::FindRegister(std::string_view name) {
  const auto& registers = CoreRegisters();
  // Names are lowered first, so "PC" and "pc" both give 15.
  const auto it = registers.find(ToLowerCulture(name));
  if (it == registers.end()) return std::nullopt;
  return it->second;
}

int32_t CortexM::RegisterNameToIndex(std::string_view name) {
  if (const auto number = FindRegister(name)) return *number;
  // Taken on each use rather than kept, so the line goes to whatever logging is installed.
  LogManager::Factory()
      ->CreateLogger("CortexM.Static")
      ->LogError("cannot find " + std::string(name) + " core register");
  return 0;
}

std::vector<int32_t> CortexM::NumbersFor(const std::vector<std::string>& names) const {
  std::vector<int32_t> numbers;
  numbers.reserve(names.size());
  // Kept in the order of names, so index i of each later vector refers to names[i].
  for (const auto& name : names) numbers.push_back(RegisterNameToIndex(name));
  return numbers;
}

std::vector<uint32_t> CortexM::ReadCoreRegisterRaw(const std::vector<std::string>& names) {
  const auto numbers = NumbersFor(names);
  RefuseFpu(numbers, has_fpu_);
  // Every selection and read is queued before the first value is taken, so a list of
  // registers costs about one exchange with the probe.
  std::vector<DelayResult<uint32_t>> dhcsr;
  std::vector<DelayResult<uint32_t>> dcrdr;
  for (int32_t number : numbers) {
    // A CFBP byte is read by selecting the whole of CFBP and picking the byte out after the value
    // arrives. For each register, DHCSR is queued to check S_REGRDY and S_HALT, and DCRDR to fetch
    // the value.
    const int32_t selector = IsCfbpByte(number) ? kRegCfbp : number;
    ap_.WriteMemory(DCRSR, static_cast<uint32_t>(selector), 32);
    dhcsr.push_back(ap_.ReadMemory(DHCSR, 32, false));
    dcrdr.push_back(ap_.ReadMemory(DCRDR, 32, false));
  }
  std::vector<uint32_t> values;
  values.reserve(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) {
    // The first register whose transfer did not complete throws, and no values are returned for
    // any register in the list.
    CheckRegisterReady(dhcsr[i].Value(), names[i]);
    uint32_t value = dcrdr[i].Value();
    // Example: primask (-1) keeps CFBP bits 7:0, and control (-4) keeps bits 31:24.
    if (IsCfbpByte(numbers[i])) value = (value >> CfbpShift(numbers[i])) & 0xFF;
    values.push_back(value);
  }
  return values;
}

uint32_t CortexM::ReadCoreRegisterRaw(std::string_view name) {
  return ReadCoreRegisterRaw(std::vector<std::string>{std::string(name)}).front();
}

MyDynamicValue CortexM::ReadCoreRegister(std::string_view name) {
  const int32_t number = RegisterNameToIndex(name);
  const uint32_t raw = ReadCoreRegisterRaw(name);
  MyDynamicValue value;
  // Only s0 to s31 (64 and up) come back as Float, by reinterpreting the same 32 bits; fpscr (33)
  // and every other register stay Integer.
  if (number >= kRegS0) {
    value.Kind = MyDynamicValue::ValueKind::Float;
    value.FloatValue = std::bit_cast<float>(raw);
  } else {
    value.IntValue = raw;
  }
  return value;
}

void CortexM::WriteCoreRegisterRaw(std::string_view name, uint32_t value) {
  WriteCoreRegistersRaw({std::string(name)}, {value});
}

void CortexM::WriteCoreRegistersRaw(const std::vector<std::string>& names,
                                    const std::vector<uint32_t>& values) {
  // Checked before any name lookup or target access.
  if (names.size() != values.size()) {
    throw Exception("core register write: " + std::to_string(names.size()) + " names but " +
                    std::to_string(values.size()) + " values");
  }
  std::vector<int32_t> numbers;
  numbers.reserve(names.size());
  for (const auto& name : names) {
    const int32_t number = RegisterNameToIndex(name);
    // A write to a name we do not know would land in r0; refuse it before anything is sent.
    if (!FindRegister(name)) throw ArgumentError("cannot find " + name + " core register");
    numbers.push_back(number);
  }
  RefuseFpu(numbers, has_fpu_);

  // CFBP is read once, and only when some name is a CFBP byte, so the other three bytes can be
  // written back unchanged.
  std::optional<uint32_t> cfbp;
  for (int32_t number : numbers) {
    if (IsCfbpByte(number)) {
      cfbp = ReadCoreRegister("cfbp").IntValue;
      break;
    }
  }

  std::vector<DelayResult<uint32_t>> dhcsr;
  for (size_t i = 0; i < numbers.size(); ++i) {
    uint32_t value = values[i];
    int32_t number = numbers[i];
    if (IsCfbpByte(number)) {
      const uint32_t shift = CfbpShift(number);
      // Example: with CFBP at 0x00000001, basepri 0x20 uses shift 8 and gives 0x00002001.
      value = (*cfbp & ~(0xFFu << shift)) | ((value & 0xFF) << shift);
      // Kept so that a second CFBP byte in the same call merges into the value just written, not
      // into the one first read.
      cfbp = value;
      number = kRegCfbp;
    }
    // DCRDR is loaded before DCRSR with REGWnR starts the transfer; in the other order, the
    // register would get whatever DCRDR held before.
    ap_.WriteMemory(DCRDR, value, 32);
    ap_.WriteMemory(DCRSR, static_cast<uint32_t>(number) | DCRSR_REGWnR, 32);
    dhcsr.push_back(ap_.ReadMemory(DHCSR, 32, false));
  }
  // Results are checked only after every write has been queued; the first register found not ready
  // throws, and the writes before it stay in place.
  for (size_t i = 0; i < dhcsr.size(); ++i) CheckRegisterReady(dhcsr[i].Value(), names[i]);
}

}  // namespace ostrella
