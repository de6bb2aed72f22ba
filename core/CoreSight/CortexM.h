#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Logging/ILogger.h"

namespace ostrella {

class AccessPort;
class DapAccessCmsisDap;
class DebugPort;

// A core register value: an integer, or a float for s0 to s31. (The name is the one the rest
// of the design knows this value by.)
struct MyDynamicValue {
  enum class ValueKind : int32_t { Integer = 0, Float = 1 };

  ValueKind Kind = ValueKind::Integer;
  uint32_t IntValue = 0;
  float FloatValue = 0.0f;
};

// The target's Cortex-M core, driven through the debug registers of the System Control
// Space with single 32-bit accesses of its memory access port.
class CortexM {
 public:
  enum class State : int32_t { Running = 1, Halted = 2, Reset = 3, Sleeping = 4, Lockup = 5 };
  // Software: a system reset request through AIRCR. Hardware: the reset line, through the
  // debug port and the probe, which does not implement it.
  enum class ResetType { Software, Hardware };

  static constexpr uint32_t CPUID = 0xE000ED00;
  static constexpr uint32_t AIRCR = 0xE000ED0C;
  static constexpr uint32_t DHCSR = 0xE000EDF0;
  static constexpr uint32_t DCRSR = 0xE000EDF4;
  static constexpr uint32_t DCRDR = 0xE000EDF8;
  static constexpr uint32_t DEMCR = 0xE000EDFC;
  // Media and VFP feature register 0: its single-precision field tells an FPU is present.
  static constexpr uint32_t MVFR0 = 0xE000EF40;

  static constexpr uint32_t AIRCR_SYSRESETREQ = 0x05FA0004;
  static constexpr uint32_t DHCSR_HALT = 0xA05F0003;
  static constexpr uint32_t DHCSR_RESUME = 0xA05F0001;
  static constexpr uint32_t S_REGRDY = 0x00010000;
  static constexpr uint32_t S_HALT = 0x00020000;
  static constexpr uint32_t S_SLEEP = 0x00040000;
  static constexpr uint32_t S_LOCKUP = 0x00080000;
  static constexpr uint32_t S_RETIRE_ST = 0x01000000;
  static constexpr uint32_t S_RESET_ST = 0x02000000;
  static constexpr uint32_t DCRSR_REGWnR = 0x00010000;
  static constexpr uint32_t DEMCR_VC_CORERESET = 0x00000001;
  static constexpr uint32_t XPSR_T = 0x01000000;

  static constexpr int32_t kRegCfbp = 20;
  static constexpr int32_t kRegFpscr = 33;
  static constexpr int32_t kRegS0 = 64;

  // The probe, the debug port and the access port must outlive the core object. Without a
  // logger it takes the one of its class.
  CortexM(DapAccessCmsisDap& probe, DebugPort& dp, AccessPort& ap,
          std::shared_ptr<ILogger> logger = nullptr);

  // Reads CPUID and logs the core's name; on a core that may have an FPU, reads MVFR0 to
  // learn whether it has one.
  void ReadCoreType();
  void Halt();
  void Resume();
  State GetState();
  // Resets the chip and leaves the core running from reset. A system reset request that the
  // chip does not acknowledge, because it resets first, is not a failure.
  void Reset(ResetType type);
  // Resets the chip with a reset vector catch: the core normally stops at its first
  // instruction, with a valid T bit. Used before a flash algorithm is loaded.
  void ResetAndHalt();

  MyDynamicValue ReadCoreRegister(std::string_view name);
  uint32_t ReadCoreRegisterRaw(std::string_view name);
  std::vector<uint32_t> ReadCoreRegisterRaw(const std::vector<std::string>& names);
  void WriteCoreRegisterRaw(std::string_view name, uint32_t value);
  void WriteCoreRegistersRaw(const std::vector<std::string>& names,
                             const std::vector<uint32_t>& values);

  // The register number of a name (any case); an unknown name is logged and gives 0 (r0).
  static int32_t RegisterNameToIndex(std::string_view name);
  // The register number of a name, none when the table has no such name.
  static std::optional<int32_t> FindRegister(std::string_view name);

  bool HasFpu() const { return has_fpu_; }
  // CPUID as ReadCoreType found it; read now when it has not run.
  uint32_t Cpuid();
  // The ports the core is reached through; flash runners load and read target memory there.
  AccessPort& Ap() const { return ap_; }
  DebugPort& Dp() const { return dp_; }

 private:
  // The steps of ResetAndHalt.
  // Halts the core and sets the reset vector catch.
  void SetResetCatch();
  void ClearResetCatch();
  // The system reset request and the pause after it; failures pass out.
  void PerformReset();
  // PerformReset, then the waits for the debug port and for the core to leave reset.
  void InnerReset();
  // Waits up to 2 s for the core to leave reset; a core that does not is logged, not raised.
  // (The name, spelling included, is the one the rest of the design uses.)
  void PostResetCoreAccesibilityTest();
  // A halted core whose xPSR lacks the Thumb bit gets it back, with a warning.
  void CheckTBit();

  std::vector<int32_t> NumbersFor(const std::vector<std::string>& names) const;

  DapAccessCmsisDap& probe_;
  DebugPort& dp_;
  AccessPort& ap_;
  std::shared_ptr<ILogger> logger_;
  bool has_fpu_ = false;
  std::optional<uint32_t> cpuid_;
};

}  // namespace ostrella
