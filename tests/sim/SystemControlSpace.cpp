/*
 * Models the System Control Space for bus reads and writes of 1, 2 or 4 bytes. Each access is
 * reduced to the 32-bit word that holds it, and ReadWord and WriteWord then serve the CoreSight
 * identification registers, forward the debug registers and DFSR to the bound core, check the key
 * on AIRCR writes, or fall back to a 1024-word store. Until Bind supplies the core, every read
 * gives 0 and every write is dropped. A keyed AIRCR write can call the system reset handler given
 * to the constructor or reset only the core.
 */
#include "tests/sim/SystemControlSpace.h"

#include "tests/sim/CoreSight.h"

namespace ostrella::sim {

namespace {
constexpr uint32_t kCpuId = 0xD00;
constexpr uint32_t kVtor = 0xD08;
constexpr uint32_t kAircr = 0xD0C;
constexpr uint32_t kCcr = 0xD14;
constexpr uint32_t kDfsr = 0xD30;
constexpr uint32_t kCpacr = 0xD88;
constexpr uint32_t kDhcsr = 0xDF0;
constexpr uint32_t kDcrsr = 0xDF4;
constexpr uint32_t kDcrdr = 0xDF8;
constexpr uint32_t kDemcr = 0xDFC;
constexpr uint32_t kMvfr0 = 0xF40;
// AIRCR takes 0x05FA in its upper half on writes and shows 0xFA05 there on reads.
constexpr uint32_t kVectKey = 0x05FA;
constexpr uint32_t kVectKeyStat = 0xFA05;
constexpr uint32_t kSysResetReq = 1u << 2;
constexpr uint32_t kVectReset = 1u << 0;
}  // namespace

SystemControlSpace::SystemControlSpace(std::function<void()> system_reset)
    : system_reset_(std::move(system_reset)) {
  // Sets CCR's reset value, which the zero-filled array alone would not give.
  Reset();
}

uint32_t SystemControlSpace::CpuId(CoreType type) {
  switch (type) {
    case CoreType::CortexM4:
      return 0x410FC241;
    case CoreType::CortexM7:
      return 0x411FC271;
    default:
      return 0x411FC231;
  }
}

void SystemControlSpace::Reset() {
  // The debug registers live in the debug domain and survive; the SCB does not.
  storage_.fill(0);
  storage_[kCcr / 4] = 0x200;  // STKALIGN
  prigroup_ = 0;
}

bool SystemControlSpace::Read(uint32_t offset, unsigned size, uint32_t& value) {
  // Example: a 2-byte read at 0xD0E takes the AIRCR word at 0xD0C, shifts it right by 16 and masks
  // it with 0xFFFF, giving 0xFA05.
  const uint32_t word = ReadWord(offset & ~3u);
  const uint32_t shifted = word >> ((offset & 3) * 8);
  // Size 4 is handled apart because 1u << 32 is undefined.
  value = size == 4 ? shifted : shifted & ((1u << (size * 8)) - 1);
  return true;
}

bool SystemControlSpace::Write(uint32_t offset, unsigned size, uint32_t value) {
  if (size == 4) {
    WriteWord(offset, value);
    return true;
  }
  // Narrow writes merge into the stored word; the keyed registers ignore them for want of a key.
  const uint32_t word_offset = offset & ~3u;
  if (word_offset == kDhcsr || word_offset == kAircr || word_offset == kDcrsr) return true;
  const unsigned shift = (offset & 3) * 8;
  // Example: a 1-byte write at 0xD09 gives shift 8 and mask 0x0000FF00.
  const uint32_t mask = ((1u << (size * 8)) - 1) << shift;
  // The merge reads the current word through ReadWord, so a narrow write to a core-backed register
  // such as DEMCR keeps the core's other bytes.
  WriteWord(word_offset, (ReadWord(word_offset) & ~mask) | ((value << shift) & mask));
  return true;
}

uint32_t SystemControlSpace::ReadWord(uint32_t offset) {
  if (core_ == nullptr) return 0;
  uint32_t id = 0;
  // The SCS identity's part number depends on the core type.
  const ComponentId scs{static_cast<uint16_t>(core_->Type() == CoreType::CortexM3 ? 0x000 : 0x00C),
                        0xE, 0};
  // ReadComponentId answers only the identification offsets; the others fall through to the
  // switch.
  if (ReadComponentId(scs, offset, id)) return id;
  switch (offset) {
    case kCpuId:
      return CpuId(core_->Type());
    case kAircr:
      // PRIGROUP comes back in bits 10:8 under the status key.
      return kVectKeyStat << 16 | prigroup_ << 8;
    case kDfsr:
      return core_->Dfsr();
    case kDhcsr:
      return core_->ReadDhcsr();
    case kDcrsr:
      return 0;
    case kDcrdr:
      return core_->Dcrdr();
    case kDemcr:
      return core_->Demcr();
    case kMvfr0:
      // Single-precision FPv4-SP on the Cortex-M4, double precision as well on the M7.
      if (!core_->HasFpu()) return 0;
      return core_->Type() == CoreType::CortexM7 ? 0x10110221 : 0x10110021;
    default:
      return storage_[offset / 4];
  }
}

void SystemControlSpace::WriteWord(uint32_t offset, uint32_t value) {
  if (core_ == nullptr) return;
  switch (offset) {
    case kCpuId:
      return;
    case kVtor:
      // VTOR's low 7 bits are cleared: 0x08000123 is stored as 0x08000100.
      storage_[offset / 4] = value & 0xFFFFFF80;
      return;
    case kAircr:
      // Without the key the whole write is ignored, PRIGROUP included.
      if (value >> 16 != kVectKey) return;
      prigroup_ = (value >> 8) & 7;
      // When both bits are set, the system reset wins and VECTRESET is not applied.
      if ((value & kSysResetReq) != 0) {
        system_reset_();
      } else if ((value & kVectReset) != 0) {
        core_->Reset();
      }
      return;
    case kDfsr:
      core_->ClearDfsr(value);
      return;
    case kCpacr:
      // Only CPACR bits 23:20 are kept, and only on a core with an FPU.
      if (core_->HasFpu()) storage_[offset / 4] = value & 0x00F00000;
      return;
    case kDhcsr:
      core_->WriteDhcsr(value);
      return;
    case kDcrsr:
      core_->WriteDcrsr(value);
      return;
    case kDcrdr:
      core_->SetDcrdr(value);
      return;
    case kDemcr:
      core_->SetDemcr(value);
      return;
    default:
      // Offsets from 0xFD0 up, the identification registers, ignore writes.
      if (offset < 0xFD0) storage_[offset / 4] = value;
      return;
  }
}

}  // namespace ostrella::sim
