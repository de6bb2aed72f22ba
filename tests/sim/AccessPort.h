#pragma once

#include <cstdint>
#include <optional>

namespace ostrella::sim {

// One access port behind the DP, addressed by APSEL. Register addresses are the full 8-bit
// offsets (APBANKSEL and A[3:2]). False from an access is a failed AP transaction: the DP sets
// STICKYERR and faults what follows.
class AccessPort {
 public:
  virtual ~AccessPort() = default;
  virtual bool ReadRegister(uint8_t address, uint32_t& value) = 0;
  virtual bool WriteRegister(uint8_t address, uint32_t value) = 0;
  // Abandons a transaction in progress (DAPABORT).
  virtual void Abort() {}
  // The bus address that an access to `address` would touch, for faults injected by address.
  virtual std::optional<uint32_t> DataAddress(uint8_t address) const {
    (void)address;
    return std::nullopt;
  }
};

// AP register offsets common to every ADIv5 access port.
namespace ap_reg {
inline constexpr uint8_t kCsw = 0x00;
inline constexpr uint8_t kTar = 0x04;
inline constexpr uint8_t kTarHigh = 0x08;
inline constexpr uint8_t kDrw = 0x0C;
inline constexpr uint8_t kBd0 = 0x10;
inline constexpr uint8_t kBd3 = 0x1C;
inline constexpr uint8_t kMbt = 0x20;
inline constexpr uint8_t kBaseHigh = 0xF0;
inline constexpr uint8_t kCfg = 0xF4;
inline constexpr uint8_t kBase = 0xF8;
inline constexpr uint8_t kIdr = 0xFC;
}  // namespace ap_reg

}  // namespace ostrella::sim
