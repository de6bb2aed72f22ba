#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/CoreSight/APAddress.h"
#include "core/Logging/ILogger.h"
#include "core/Probes/DapAccess/DelayResult.h"

namespace ostrella {

class DebugPort;

// What an access port's IDR says it is, from the table of known port types.
struct AccessPortType {
  enum class Kind { None, MemAp, AhbAp };

  // 1: the TAR auto-increment page is 4 KiB.
  static constexpr uint32_t kFlag4kPage = 1;
  // 2: 8-, 16- and 32-bit transfers are supported without testing.
  static constexpr uint32_t kFlagAllSizes = 2;
  // 4: memory transfers set the CSW master-type bit (AHB-AP only).
  static constexpr uint32_t kFlagMasterType = 4;
  // 8: memory transfers set the CSW debug software-access enable.
  static constexpr uint32_t kFlagDbgSwEnable = 8;

  std::string Name;
  Kind Object = Kind::None;
  uint32_t Flags = 0;

  // Keyed by designer (bits 27:17), class (16:13), variant (7:4) and type (3:0).
  static AccessPortType FromIdr(uint32_t idr);
};

// An ADIv5 access port behind a debug port.
class AccessPort {
 public:
  static constexpr uint32_t kIdrDesignerArm = 0x23B;
  static constexpr uint32_t kIdrClassMemAp = 8;

  virtual ~AccessPort();
  AccessPort(const AccessPort&) = delete;
  AccessPort& operator=(const AccessPort&) = delete;

  // True when a port answers with a non-zero IDR at APSEL `index`.
  static bool Probe(DebugPort& dp, uint32_t index);
  // A new, initialised MEM_AP or AHB_AP; none for a port of another kind.
  static std::unique_ptr<AccessPort> Create(DebugPort& dp,
                                            std::shared_ptr<const APAddressBase> address);

  virtual void Init();
  virtual DelayResult<uint32_t> ReadReg(uint32_t offset, bool now) = 0;
  virtual void WriteReg(uint32_t offset, uint32_t value) = 0;
  // Single target-memory accesses; size in bits.
  virtual void WriteMemory(uint32_t address, uint32_t value, int32_t size) = 0;
  virtual DelayResult<uint32_t> Read32(uint32_t address, bool now) = 0;
  virtual DelayResult<uint32_t> ReadMemory(uint32_t address, int32_t size, bool now) = 0;
  virtual void WriteMemoryBlock32(uint32_t address, std::span<const uint32_t> words) = 0;
  // The per-port component step of discovery.
  virtual void FindComponents() = 0;
  // All `count` words or a failure; never fewer.
  virtual std::vector<uint32_t> ReadMemoryBlock32(uint32_t address, int32_t count) = 0;
  virtual void WriteBlockMemoryUnaligned8(uint32_t address, std::span<const uint8_t> bytes) = 0;

  DebugPort& Dp() const { return dp_; }
  const APAddressBase& Address() const { return *address_; }
  const std::set<int32_t>& TransferSizes() const { return transfer_sizes_; }
  bool HasRomTable() const { return has_rom_table_; }

 protected:
  AccessPort(DebugPort& dp, std::shared_ptr<const APAddressBase> address,
             std::optional<uint32_t> idr, uint32_t type_flags);

  ILogger& Log() const { return *logger_; }

  DebugPort& dp_;
  std::shared_ptr<ILogger> logger_;
  std::shared_ptr<const APAddressBase> address_;
  std::set<int32_t> transfer_sizes_{32};
  uint32_t type_flags_;
  std::optional<uint32_t> idr_;
  bool has_rom_table_ = false;
};

}  // namespace ostrella
