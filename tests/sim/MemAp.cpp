/*
 * Models a MEM-AP. ReadRegister and WriteRegister keep CSW and TAR, and turn DRW and the banked
 * data registers into bus accesses through DataAccess. DataAccess takes the access size from CSW,
 * aligns the address and moves data between its byte lane and the 32-bit register. A DRW access
 * that succeeds then advances TAR through Increment, which wraps inside the configured window. A
 * false return means the bus refused the access or the device is disabled. JtagAp stores eight
 * words and answers a fixed IDR.
 */
#include "tests/sim/MemAp.h"

namespace ostrella::sim {

MemAp::MemAp(Config config, MemoryBus& bus)
    : config_(config), bus_(bus), csw_(config.csw_reset & ~(kDeviceEn | kTrInProg)) {
  if (config_.device_enabled) csw_ |= kDeviceEn;
}

bool MemAp::ReadRegister(uint8_t address, uint32_t& value) {
  switch (address) {
    case ap_reg::kCsw:
      value = csw_ | (in_progress_ ? kTrInProg : 0);
      return true;
    case ap_reg::kTar:
      value = tar_;
      return true;
    case ap_reg::kDrw:
      // TAR advances only after a successful access; a failed one leaves it unchanged.
      if (!DataAccess(tar_, true, value)) return false;
      Increment();
      return true;
    case ap_reg::kCfg:
      value = config_.cfg;
      return true;
    case ap_reg::kBase:
      value = config_.base;
      return true;
    case ap_reg::kIdr:
      value = config_.idr;
      return true;
    default:
      if (address >= ap_reg::kBd0 && address <= ap_reg::kBd3) {
        // The banked registers replace TAR's low four bits with their offset from BD0 and never
        // increment TAR.
        return DataAccess((tar_ & ~0xFu) | (address - ap_reg::kBd0), true, value);
      }
      value = 0;
      return true;
  }
}

bool MemAp::WriteRegister(uint8_t address, uint32_t value) {
  switch (address) {
    case ap_reg::kCsw: {
      // Only the protection bits, mode, size and increment fields take written values; the rest
      // keep what CSW held.
      const uint32_t writable = config_.csw_prot_mask | kModeMask | kSizeMask | kAddrIncMask;
      uint32_t next = (csw_ & ~writable) | (value & writable);
      // A size or increment mode the port does not implement leaves the field as it was, so a
      // debugger can probe support by writing and reading back.
      const uint32_t size = value & kSizeMask;
      // Word size is always accepted; halfword and byte depend on the configuration.
      const bool size_ok = size == 2 || (size == 1 && config_.halfword_supported) ||
                           (size == 0 && config_.byte_supported);
      if (!size_ok) next = (next & ~kSizeMask) | (csw_ & kSizeMask);
      const uint32_t inc = (value & kAddrIncMask) >> 4;
      // Increment mode 1 is single and 2 is packed, which is optional.
      const bool inc_ok = inc == 0 || inc == 1 || (inc == 2 && config_.packed_supported);
      if (!inc_ok) next = (next & ~kAddrIncMask) | (csw_ & kAddrIncMask);
      csw_ = next;
      return true;
    }
    case ap_reg::kTar:
      tar_ = value;
      return true;
    case ap_reg::kDrw:
      if (!DataAccess(tar_, false, value)) return false;
      Increment();
      return true;
    default:
      if (address >= ap_reg::kBd0 && address <= ap_reg::kBd3) {
        return DataAccess((tar_ & ~0xFu) | (address - ap_reg::kBd0), false, value);
      }
      return true;  // read-only or unimplemented registers ignore writes
  }
}

bool MemAp::DataAccess(uint32_t address, bool read, uint32_t& value) {
  if ((csw_ & kDeviceEn) == 0) return false;
  const uint32_t size_field = csw_ & kSizeMask;
  // Size field 0 means byte, 1 halfword, and anything else is treated as a word.
  const unsigned size = size_field == 0 ? 1 : size_field == 1 ? 2 : 4;
  // The AHB master issues aligned transfers: the low TAR bits select only the byte lane.
  const uint32_t aligned = address & ~(size - 1);
  const unsigned lane = (aligned & 3) * 8;
  if (read) {
    uint32_t data = 0;
    if (!bus_.Read(aligned, size, data)) return false;
    value = size == 4 ? data : data << lane;
    return true;
  }
  // A narrow write takes its bytes from the lane the address selects and masks them to the access
  // size.
  const uint32_t data = size == 4 ? value : (value >> lane) & (size == 1 ? 0xFFu : 0xFFFFu);
  return bus_.Write(aligned, size, data);
}

// The bus address a DRW or banked access would use, without making the access.
std::optional<uint32_t> MemAp::DataAddress(uint8_t address) const {
  if (address == ap_reg::kDrw) return tar_;
  if (address >= ap_reg::kBd0 && address <= ap_reg::kBd3) {
    return (tar_ & ~0xFu) | (address - ap_reg::kBd0);
  }
  return std::nullopt;
}

void MemAp::Increment() {
  const uint32_t inc = (csw_ & kAddrIncMask) >> 4;
  if (inc == 0) return;
  const uint32_t size_field = csw_ & kSizeMask;
  // Packed mode always steps 4; otherwise the step is the access size. With tar_wrap 0x400, a word
  // step from 0x200003FC gives 0x20000000.
  const uint32_t step = inc == 2 ? 4 : (size_field == 0 ? 1 : size_field == 1 ? 2 : 4);
  const uint32_t window = config_.tar_wrap - 1;
  tar_ = (tar_ & ~window) | ((tar_ + step) & window);
}

bool JtagAp::ReadRegister(uint8_t address, uint32_t& value) {
  if (address == ap_reg::kIdr) {
    value = idr_;
  } else if (address < 0x20) {
    value = registers_[address / 4];
  } else {
    value = 0;
  }
  return true;
}

bool JtagAp::WriteRegister(uint8_t address, uint32_t value) {
  if (address < 0x20) registers_[address / 4] = value;
  return true;
}

}  // namespace ostrella::sim
