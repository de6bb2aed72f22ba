#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/CortexM.h"
#include "core/CoreSight/DebugPort.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Utils/Clock.h"
#include "tests/CoreSight/FakeSwdTarget.h"

namespace ostrella::test {

// A Cortex-M core and its memory as the flash runner sees them through the core's memory
// access port: the debug registers (DHCSR, DCRSR, DCRDR, DEMCR, AIRCR, CPUID) and a byte
// memory. Resuming the core "runs" the routine scripted for its pc at once; the routine decides
// r0 and whether the core comes back to its breakpoint. Every access costs `access_time` on the
// test clock, as a probe exchange would, so time-outs expire without real waiting.
//
// Memory traffic outside the System Control Space is recorded in a readable form:
//   "W32 52002004 45670123"  single 32-bit write (address, value)
//   "R32 5200200C"           single 32-bit read
//   "WB32 20000000 x69"      word block write (address, words)
//   "WB8 20001000 x1024"     byte block write (address, bytes)
//   "RB32 08000000 x256"     word block read (address, words asked for)
class ScriptedAccessPort final : public AccessPort {
 public:
  // One routine call: the core registers as the routine found them, and which of them the
  // host wrote since the previous call.
  struct Call {
    uint32_t pc = 0;
    std::array<uint32_t, 17> regs{};  // r0-r15, xpsr
    std::set<std::string> written;
    uint32_t R(int n) const { return regs[static_cast<size_t>(n)]; }
  };
  // What a routine does: return `r0` to the breakpoint, keep running, or end in another state.
  struct Outcome {
    enum class Kind { Return, Hang, Lockup, Sleep };
    Kind kind = Kind::Return;
    uint32_t r0 = 0;
    static Outcome Returns(uint32_t r0) { return {Kind::Return, r0}; }
    static Outcome Hangs() { return {Kind::Hang, 0}; }
  };
  using Routine = std::function<Outcome(ScriptedAccessPort& port, const Call& call)>;

  explicit ScriptedAccessPort(DebugPort& dp);

  void Init() override {}
  DelayResult<uint32_t> ReadReg(uint32_t offset, bool now) override;
  void WriteReg(uint32_t offset, uint32_t value) override;
  void WriteMemory(uint32_t address, uint32_t value, int32_t size) override;
  DelayResult<uint32_t> Read32(uint32_t address, bool now) override;
  DelayResult<uint32_t> ReadMemory(uint32_t address, int32_t size, bool now) override;
  void WriteMemoryBlock32(uint32_t address, std::span<const uint32_t> words) override;
  void FindComponents() override {}
  std::vector<uint32_t> ReadMemoryBlock32(uint32_t address, int32_t count) override;
  void WriteBlockMemoryUnaligned8(uint32_t address, std::span<const uint8_t> bytes) override;

  // Memory, erased (0xFF) where nothing was written.
  uint8_t Byte(uint32_t address) const;
  void SetByte(uint32_t address, uint8_t value) { memory_[address] = value; }
  uint32_t Word(uint32_t address) const;
  void SetWord(uint32_t address, uint32_t value);
  std::vector<uint8_t> Bytes(uint32_t address, size_t length) const;
  void SetBytes(uint32_t address, std::span<const uint8_t> bytes);
  void Fill(uint32_t address, size_t length, uint8_t value);

  // Core registers by DCRSR number (0-20).
  uint32_t Reg(int number) const { return regs_.at(static_cast<size_t>(number)); }
  void SetReg(int number, uint32_t value) { regs_.at(static_cast<size_t>(number)) = value; }
  bool Halted() const { return state_ == CortexM::State::Halted; }

  std::map<uint32_t, Routine> routines;
  std::vector<Call> calls;
  std::vector<std::string> traffic;
  int resets = 0;
  // What CPUID reads: a Cortex-M4 r0p1 unless a test says otherwise.
  uint32_t cpuid = 0x410FC241;
  Clock::Duration access_time = std::chrono::microseconds(250);
  // The next DHCSR reads fail as a probe would.
  int dhcsr_timeouts = 0;
  int dhcsr_faults = 0;
  // Word block reads give at most this many words.
  std::optional<size_t> block_read_limit;
  // Memory-mapped registers of a test: consulted before memory. A read hook returns none to
  // leave the address to memory; a write hook returns false.
  std::function<std::optional<uint32_t>(uint32_t address)> on_read;
  std::function<bool(uint32_t address, uint32_t value)> on_write;

 private:
  void Tick();
  bool DebugRead(uint32_t address, uint32_t& value);
  bool DebugWrite(uint32_t address, uint32_t value);
  void Resume();

  std::map<uint32_t, uint8_t> memory_;
  std::array<uint32_t, 21> regs_{};
  std::set<std::string> written_;
  CortexM::State state_ = CortexM::State::Running;
  uint32_t dcrdr_ = 0;
  uint32_t demcr_ = 0;
};

// A probe over a FakeSwdTarget (for the debug port's own traffic), a debug port brought up, a
// scripted access port and a CortexM over them: a core for the flash runner without a chip.
class ScriptedCore {
 public:
  ScriptedCore();
  ~ScriptedCore();

  ScriptedAccessPort& Port() { return *port_; }
  CortexM& Core() { return *core_; }

 private:
  std::unique_ptr<DapAccessCmsisDap> probe_;
  std::unique_ptr<DebugPort> dp_;
  std::unique_ptr<ScriptedAccessPort> port_;
  std::unique_ptr<CortexM> core_;
};

}  // namespace ostrella::test
