#pragma once

#include <cstdint>

#include "tests/sim/AccessPort.h"
#include "tests/sim/MemoryBus.h"

namespace ostrella::sim {

// An ADIv5 MEM-AP (AHB-AP or APB-AP) in front of a bus.
class MemAp final : public AccessPort {
 public:
  struct Config {
    uint32_t idr = 0x24770011;  // AHB-AP, ARM, revision 2
    uint32_t base = 0xE00FF003;
    uint32_t cfg = 0;
    uint32_t csw_reset = 0x03000042;  // HPROT data/privileged, DeviceEn, word, no increment
    // Bits of CSW[31:24] (HPROT, HNONSEC, debug software enable) that the debugger may change.
    uint32_t csw_prot_mask = 0xFF000000;
    bool byte_supported = true;
    bool halfword_supported = true;
    bool packed_supported = false;
    bool device_enabled = true;
    uint32_t tar_wrap = 0x400;  // auto-increment stays inside this many bytes (1 or 4 KiB)
  };

  MemAp(Config config, MemoryBus& bus);

  bool ReadRegister(uint8_t address, uint32_t& value) override;
  bool WriteRegister(uint8_t address, uint32_t value) override;
  std::optional<uint32_t> DataAddress(uint8_t address) const override;

  uint32_t Csw() const { return csw_; }
  uint32_t Tar() const { return tar_; }

  // A transaction in progress that the debugger sees in CSW.TrInProg (an injected state).
  void SetTransferInProgress(bool busy) { in_progress_ = busy; }

 private:
  static constexpr uint32_t kSizeMask = 0x7;
  static constexpr uint32_t kAddrIncMask = 0x30;
  static constexpr uint32_t kDeviceEn = 0x40;
  static constexpr uint32_t kTrInProg = 0x80;
  static constexpr uint32_t kModeMask = 0xF00;

  bool DataAccess(uint32_t address, bool read, uint32_t& value);
  void Increment();

  Config config_;
  MemoryBus& bus_;
  uint32_t csw_;
  uint32_t tar_ = 0;
  bool in_progress_ = false;
};

// A JTAG-AP: present and identifiable, holding its registers, with no JTAG chain behind it.
class JtagAp final : public AccessPort {
 public:
  explicit JtagAp(uint32_t idr = 0x24760010) : idr_(idr) {}
  bool ReadRegister(uint8_t address, uint32_t& value) override;
  bool WriteRegister(uint8_t address, uint32_t value) override;

 private:
  uint32_t idr_;
  uint32_t registers_[8] = {};
};

}  // namespace ostrella::sim
