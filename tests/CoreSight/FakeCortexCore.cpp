/*
 * Models a Cortex-M core's debug registers by hooking the target's DRW accesses: known addresses
 * are answered here and the rest fall through to the target's plain memory. DHCSR comes from the
 * public flags unless scripted values are queued. DCRSR moves words between DCRDR and registers,
 * and a keyed AIRCR write runs SystemReset, which loads pc, xPSR and sp from the vector table in
 * target memory.
 */
#include "tests/CoreSight/FakeCortexCore.h"

namespace ostrella::test {
namespace {

constexpr uint32_t kCpuid = 0xE000ED00;
constexpr uint32_t kAircr = 0xE000ED0C;
constexpr uint32_t kDhcsr = 0xE000EDF0;
constexpr uint32_t kDcrsr = 0xE000EDF4;
constexpr uint32_t kDcrdr = 0xE000EDF8;
constexpr uint32_t kDemcr = 0xE000EDFC;
constexpr uint32_t kMvfr0 = 0xE000EF40;

}  // namespace

FakeCortexCore::FakeCortexCore(FakeSwdTarget& target) : target_(target) {
  // The lambdas capture this, so the core must outlive the target's use of the hooks.
  target_.on_read = [this](uint32_t address) { return Read(address); };
  target_.on_write = [this](uint32_t address, uint32_t value, int size) {
    return Write(address, value, size);
  };
}

uint32_t FakeCortexCore::Dhcsr() {
  uint32_t value = 0x00000001;  // C_DEBUGEN
  if (register_ready) value |= 0x00010000;
  if (halted) value |= 0x00020002;
  if (sleeping) value |= 0x00040000;
  if (lockup) value |= 0x00080000;
  if (!halted && !held_in_reset) value |= 0x01000000;  // S_RETIRE_ST
  // The reset bit shows on one read after each SystemReset, then clears, but stays set while
  // held_in_reset.
  if (reset_sticky_ || held_in_reset) value |= 0x02000000;
  reset_sticky_ = false;
  return value;
}

std::optional<uint32_t> FakeCortexCore::Read(uint32_t address) {
  switch (address) {
    case kCpuid:
      return cpuid;
    case kMvfr0:
      return mvfr0;
    case kDhcsr:
      if (!scripted_dhcsr.empty()) {
        const uint32_t value = scripted_dhcsr.front();
        scripted_dhcsr.pop_front();
        return value;
      }
      return Dhcsr();
    case kDcrdr:
      return dcrdr_;
    case kDemcr:
      return demcr;
    case kDcrsr:
    case kAircr:
      return 0;
    default:
      return std::nullopt;
  }
}

bool FakeCortexCore::Write(uint32_t address, uint32_t value, int size) {
  // Narrower writes return false, so the target stores them as ordinary memory.
  if (size != 32) return false;
  switch (address) {
    case kDhcsr:
      // A write without the 0xA05F key is accepted but changes nothing.
      if ((value >> 16) == 0xA05F) {
        halted = (value & 0x2) != 0;
      }
      return true;
    case kDcrsr: {
      const uint32_t selector = value & 0x7F;
      // Bit 16 set copies DCRDR into the selected register; clear copies the register into DCRDR,
      // and an unset register reads 0.
      if (value & 0x00010000) {
        registers[selector] = dcrdr_;
      } else {
        dcrdr_ = registers[selector];
      }
      return true;
    }
    case kDcrdr:
      dcrdr_ = value;
      return true;
    case kDemcr:
      demcr = trcena_stuck_clear ? (value & ~0x01000000u) : value;
      return true;
    case kAircr:
      if ((value >> 16) == 0x05FA && (value & 0x4)) SystemReset();
      return true;
    default:
      return false;
  }
}

void FakeCortexCore::SystemReset() {
  ++resets;
  reset_sticky_ = true;
  // A core held in reset counts the reset but keeps its registers and halt state.
  if (held_in_reset) return;
  const uint32_t vector = target_.Word(vector_table + 4);
  // A vector of 0x08000101 gives pc 0x08000100 and xPSR 0x01000000; an even vector gives xPSR 0.
  registers[15] = vector & ~1u;
  registers[16] = (vector & 1u) << 24;
  registers[13] = target_.Word(vector_table);
  halted = (demcr & 0x1) != 0;
}

}  // namespace ostrella::test
