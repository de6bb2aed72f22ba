/*
 * Scripts an access port and core for runner tests. Memory is a sparse byte store in which
 * unwritten bytes read 0xFF, and every access advances the virtual test clock. Plain memory
 * accesses are logged in `traffic` as text such as "W32 addr value" or "RB32 addr xN", and 32-bit
 * reads and writes can be intercepted by hooks. Word accesses at or above the System Control Space
 * base that hit CPUID, DHCSR, DCRSR, DCRDR, DEMCR or AIRCR go to a small debug model. Halting,
 * register transfers and resets change the register file and run state. Clearing the halt bit runs
 * the routine registered at the PC and records a Call. ScriptedCore builds a CortexM over this
 * port, behind a CMSIS-DAP probe on a fake SWD link and a powered-up DebugPort.
 */
#include "tests/Flash/ScriptedCore.h"

#include <cstdio>

#include "core/CoreSight/APAddress.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Utils/Exceptions.h"
#include "tests/common/VirtualClock.h"

namespace ostrella::test {
namespace {

constexpr uint32_t kScsBase = 0xE000E000;
constexpr uint32_t kCpuid = 0xE000ED00;
constexpr uint32_t kAircr = 0xE000ED0C;
constexpr uint32_t kDhcsr = 0xE000EDF0;
constexpr uint32_t kDcrsr = 0xE000EDF4;
constexpr uint32_t kDcrdr = 0xE000EDF8;
constexpr uint32_t kDemcr = 0xE000EDFC;
// Thumb bit of xPSR, set after every reset as a Cortex-M requires.
constexpr uint32_t kXpsrT = 0x01000000;

// The index is the DCRSR register number; names are recorded in written_ for each register write.
const char* const kRegisterNames[] = {"r0", "r1", "r2",   "r3",  "r4",  "r5",  "r6",
                                      "r7", "r8", "r9",   "r10", "r11", "r12", "sp",
                                      "lr", "pc", "xpsr", "msp", "psp", "?",   "cfbp"};

std::string Hex(uint32_t value) {
  // Eight hex digits plus the terminator.
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

}  // namespace

ScriptedAccessPort::ScriptedAccessPort(DebugPort& dp)
    : AccessPort(dp, std::make_shared<APv1Address>(0), 0x24770011, 0) {
  transfer_sizes_ = {8, 16, 32};
}

// Each access costs access_time on the virtual clock, so time-outs in the runner elapse in step
// with its traffic.
void ScriptedAccessPort::Tick() { TestClock().Advance(access_time); }

// Throwing makes any use of AP registers fail the test outright.
DelayResult<uint32_t> ScriptedAccessPort::ReadReg(uint32_t, bool) {
  throw InvalidOperationError("the flash runner reads no access-port register");
}

void ScriptedAccessPort::WriteReg(uint32_t, uint32_t) {
  throw InvalidOperationError("the flash runner writes no access-port register");
}

void ScriptedAccessPort::WriteMemory(uint32_t address, uint32_t value, int32_t size) {
  Tick();
  // The debug model serves only 32-bit accesses at or above kScsBase; other SCS addresses fall
  // through to plain memory and are logged.
  if (size == 32 && address >= kScsBase && DebugWrite(address, value)) return;
  if (size == 32) {
    traffic.push_back("W32 " + Hex(address) + " " + Hex(value));
    // A hook that returns true swallows the write: it is logged but memory is left unchanged.
    if (on_write && on_write(address, value)) return;
    SetWord(address, value);
    return;
  }
  traffic.push_back("W" + std::to_string(size) + " " + Hex(address) + " " + Hex(value));
  // Narrow writes store size/8 bytes little-endian; e.g. size 16 with value 0x1234 at A stores
  // 0x34 at A and 0x12 at A+1.
  for (int i = 0; i < size / 8; ++i) {
    SetByte(address + static_cast<uint32_t>(i), static_cast<uint8_t>(value >> (8 * i)));
  }
}

DelayResult<uint32_t> ScriptedAccessPort::Read32(uint32_t address, bool now) {
  return ReadMemory(address, 32, now);
}

DelayResult<uint32_t> ScriptedAccessPort::ReadMemory(uint32_t address, int32_t size, bool) {
  Tick();
  if (size != 32) throw InvalidOperationError("the flash runner reads whole words only");
  uint32_t value = 0;
  // Debug register reads are answered here and left out of the traffic.
  if (address >= kScsBase && DebugRead(address, value)) {
    return DelayResult<uint32_t>::FromValue(value);
  }
  traffic.push_back("R32 " + Hex(address));
  // A hook returning nullopt falls back to memory; it may also throw to simulate a faulting read.
  if (on_read) {
    if (const auto hooked = on_read(address)) return DelayResult<uint32_t>::FromValue(*hooked);
  }
  return DelayResult<uint32_t>::FromValue(Word(address));
}

void ScriptedAccessPort::WriteMemoryBlock32(uint32_t address, std::span<const uint32_t> words) {
  Tick();
  traffic.push_back("WB32 " + Hex(address) + " x" + std::to_string(words.size()));
  for (size_t i = 0; i < words.size(); ++i)
    SetWord(address + static_cast<uint32_t>(4 * i), words[i]);
}

std::vector<uint32_t> ScriptedAccessPort::ReadMemoryBlock32(uint32_t address, int32_t count) {
  Tick();
  traffic.push_back("RB32 " + Hex(address) + " x" + std::to_string(count));
  size_t words = static_cast<size_t>(count);
  // block_read_limit returns fewer words than asked for, while the log still shows the requested
  // count.
  if (block_read_limit && *block_read_limit < words) words = *block_read_limit;
  std::vector<uint32_t> result;
  for (size_t i = 0; i < words; ++i) result.push_back(Word(address + static_cast<uint32_t>(4 * i)));
  return result;
}

void ScriptedAccessPort::WriteBlockMemoryUnaligned8(uint32_t address,
                                                    std::span<const uint8_t> bytes) {
  Tick();
  traffic.push_back("WB8 " + Hex(address) + " x" + std::to_string(bytes.size()));
  SetBytes(address, bytes);
}

uint8_t ScriptedAccessPort::Byte(uint32_t address) const {
  const auto it = memory_.find(address);
  // Unwritten addresses read 0xFF, like erased flash.
  return it == memory_.end() ? 0xFF : it->second;
}

uint32_t ScriptedAccessPort::Word(uint32_t address) const {
  uint32_t value = 0;
  // Assembled little-endian: bytes 78 56 34 12 at A give 0x12345678.
  for (int i = 3; i >= 0; --i) value = value << 8 | Byte(address + static_cast<uint32_t>(i));
  return value;
}

void ScriptedAccessPort::SetWord(uint32_t address, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) SetByte(address + i, static_cast<uint8_t>(value >> (8 * i)));
}

std::vector<uint8_t> ScriptedAccessPort::Bytes(uint32_t address, size_t length) const {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = Byte(address + static_cast<uint32_t>(i));
  return bytes;
}

void ScriptedAccessPort::SetBytes(uint32_t address, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) SetByte(address + static_cast<uint32_t>(i), bytes[i]);
}

void ScriptedAccessPort::Fill(uint32_t address, size_t length, uint8_t value) {
  for (size_t i = 0; i < length; ++i) SetByte(address + static_cast<uint32_t>(i), value);
}

bool ScriptedAccessPort::DebugRead(uint32_t address, uint32_t& value) {
  switch (address) {
    case kCpuid:
      value = cpuid;
      return true;
    case kDhcsr:
      // Injected time-outs are used up before injected faults, one per DHCSR read.
      if (dhcsr_timeouts > 0) {
        --dhcsr_timeouts;
        throw DAPAccessIntf::TransferTimeoutError();
      }
      if (dhcsr_faults > 0) {
        --dhcsr_faults;
        throw DAPAccessIntf::TransferFaultError();
      }
      // S_REGRDY is always reported, so register transfers never wait; halted adds S_HALT and bit
      // 1.
      value = CortexM::S_REGRDY | 0x1;
      switch (state_) {
        case CortexM::State::Halted:
          value |= CortexM::S_HALT | 0x2;
          break;
        case CortexM::State::Lockup:
          value |= CortexM::S_LOCKUP;
          break;
        case CortexM::State::Sleeping:
          value |= CortexM::S_SLEEP;
          break;
        default:
          break;
      }
      return true;
    case kDcrdr:
      value = dcrdr_;
      return true;
    case kDemcr:
      value = demcr_;
      return true;
    default:
      return false;
  }
}

bool ScriptedAccessPort::DebugWrite(uint32_t address, uint32_t value) {
  switch (address) {
    case kDhcsr:
      // Writes without 0xA05F in the upper half are ignored, as on the real DHCSR.
      if ((value >> 16) != 0xA05F) return true;
      // Setting the halt bit halts; clearing it on a halted core runs a routine; clearing it
      // otherwise changes nothing.
      if (value & 0x2) {
        state_ = CortexM::State::Halted;
      } else if (state_ == CortexM::State::Halted) {
        Resume();
      }
      return true;
    case kDcrsr: {
      const uint32_t number = value & 0x7F;
      // Register numbers beyond the file are ignored.
      if (number >= regs_.size()) return true;
      // A write copies DCRDR into the register and records its name, so Call.written lists what
      // the runner set before resuming.
      if (value & CortexM::DCRSR_REGWnR) {
        regs_[number] = dcrdr_;
        written_.insert(kRegisterNames[number]);
      } else {
        dcrdr_ = regs_[number];
      }
      return true;
    }
    case kDcrdr:
      dcrdr_ = value;
      return true;
    case kDemcr:
      demcr_ = value;
      return true;
    case kAircr:
      // Only the exact SYSRESETREQ value resets; the core halts after reset when DEMCR bit 0
      // (reset vector catch) is set.
      if (value == CortexM::AIRCR_SYSRESETREQ) {
        ++resets;
        regs_.fill(0);
        regs_[16] = kXpsrT;
        state_ = (demcr_ & 1) ? CortexM::State::Halted : CortexM::State::Running;
      }
      return true;
    default:
      return false;
  }
}

void ScriptedAccessPort::Resume() {
  Call call;
  call.pc = regs_[15];
  for (size_t i = 0; i < call.regs.size(); ++i) call.regs[i] = regs_[i];
  // Moved into the call and cleared, so the next call lists only its own writes.
  call.written = std::move(written_);
  written_.clear();
  calls.push_back(call);
  const auto it = routines.find(call.pc);
  if (it == routines.end()) {
    state_ = CortexM::State::Lockup;  // no code there: the core faults
    return;
  }
  const Outcome outcome = it->second(*this, call);
  switch (outcome.kind) {
    case Outcome::Kind::Return:
      // Return models the routine reaching its breakpoint: r0 holds the result, the PC becomes LR
      // without the Thumb bit, and the core halts.
      regs_[0] = outcome.r0;
      regs_[15] = regs_[14] & ~1u;
      state_ = CortexM::State::Halted;
      break;
    case Outcome::Kind::Hang:
      // The core stays running, so the runner's waits run into their time-outs.
      state_ = CortexM::State::Running;
      break;
    case Outcome::Kind::Lockup:
      state_ = CortexM::State::Lockup;
      break;
    case Outcome::Kind::Sleep:
      state_ = CortexM::State::Sleeping;
      break;
  }
}

ScriptedCore::ScriptedCore() {
  auto link = std::make_unique<FakeSwdTarget>();
  probe_ = std::make_unique<DapAccessCmsisDap>(std::nullopt, std::move(link));
  // The probe is opened, then the debug port is initialised and powered up, before the access port
  // and core are built on them.
  probe_->Open();
  dp_ = std::make_unique<DebugPort>(*probe_);
  dp_->Init();
  dp_->PowerUpDebug();
  port_ = std::make_unique<ScriptedAccessPort>(*dp_);
  core_ = std::make_unique<CortexM>(*probe_, *dp_, *port_);
}

ScriptedCore::~ScriptedCore() = default;

}  // namespace ostrella::test
