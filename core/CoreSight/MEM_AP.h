#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/CoreSight/AccessPort.h"

namespace ostrella {

// A memory access port: target memory and the core's debug registers are read and written
// through it, singly (8, 16 or 32 bits, with byte lanes) and in word blocks split at the
// TAR auto-increment page. CSW writes that would not change the register are skipped.
class MEM_AP : public AccessPort {
 public:
  static constexpr uint32_t CSW = 0x00;
  static constexpr uint32_t TAR = 0x04;
  static constexpr uint32_t DRW = 0x0C;
  static constexpr uint32_t CFG = 0xF4;
  static constexpr uint32_t BASE = 0xF8;
  static constexpr uint32_t IDR = 0xFC;

  static constexpr uint32_t CSW_SIZE_MASK = 0x00000007;
  static constexpr uint32_t CSW_ADDRINC_SINGLE = 0x00000010;
  static constexpr uint32_t CSW_DEVICE_EN = 0x00000040;
  static constexpr uint32_t CSW_SDEVICE_EN = 0x00800000;
  static constexpr uint32_t CSW_HPROT_MASK = 0x0F000000;
  static constexpr uint32_t CSW_MASTER_TYPE = 0x20000000;
  static constexpr uint32_t CSW_HNONSEC = 0x40000000;
  static constexpr uint32_t CSW_DBG_SW_ENABLE = 0x80000000;
  static constexpr uint32_t CFG_LARGE_DATA = 0x00000004;

  // Security states for IsEnabledFor.
  static constexpr int32_t kNonSecure = 0;
  static constexpr int32_t kSecure = 1;

  MEM_AP(DebugPort& dp, std::shared_ptr<const APAddressBase> address, std::optional<uint32_t> idr,
         uint32_t type_flags);

  void Init() override;
  DelayResult<uint32_t> ReadReg(uint32_t offset, bool now) override;
  void WriteReg(uint32_t offset, uint32_t value) override;
  void WriteMemory(uint32_t address, uint32_t value, int32_t size) override;
  DelayResult<uint32_t> Read32(uint32_t address, bool now) override;
  DelayResult<uint32_t> ReadMemory(uint32_t address, int32_t size, bool now) override;
  void FindComponents() override;

  // Queued; DebugPort::Flush makes sure the words have reached the target.
  void WriteMemoryBlock32(uint32_t address, std::span<const uint32_t> words) override;
  // Done before it returns. A piece that brings fewer words than asked fails the whole read:
  // with the probe's NoAckError as it is, otherwise with a TransferError naming the piece
  // whose inner exception is the probe's failure. The debug port has recovered by then.
  std::vector<uint32_t> ReadMemoryBlock32(uint32_t address, int32_t count) override;
  // Any alignment, any length: 8- and 16-bit writes at the edges, words in between.
  void WriteBlockMemoryUnaligned8(uint32_t address, std::span<const uint8_t> bytes) override;
  // One piece that does not cross an auto-increment page.
  void WriteBlock32Page(uint32_t address, std::span<const uint32_t> words);
  std::vector<uint32_t> ReadBlock32Page(uint32_t address, int32_t count);
  void WriteBlockMemoryAligned32(uint32_t address, std::span<const uint32_t> words);

  void HandleError(const std::exception& failure);
  // Empties the CSW cache, so that the next access writes CSW in full: for a caller that knows
  // the chip's CSW changed behind the port (nothing in the tool needs it today).
  void InvalidateCache();
  bool IsEnabledFor(int32_t state);

  uint32_t AutoIncrementPageSize() const { return page_size_; }
  uint32_t CswBase() const { return csw_base_; }
  // The value last written to CSW, while it is still known to be in the chip.
  std::optional<uint32_t> CachedCsw() const;

 protected:
  uint32_t csw_base_;

 private:
  void InitTransferSizes(uint32_t initial_csw);
  void InitHprot(uint32_t initial_csw);
  void InitRomTable();
  bool TestTransferSize(uint32_t initial_csw, uint32_t size_code);
  // Splits [address, address + 4 * count) at auto-increment page boundaries.
  template <typename Piece>
  void ForEachPagePiece(uint32_t address, size_t count, Piece&& piece) const;

  uint32_t page_size_;
  std::optional<uint32_t> csw_cache_;
  uint64_t csw_epoch_ = 0;
  uint32_t hprot_ = 3;
  uint32_t hnonsec_ = 0;
  uint32_t implemented_hprot_ = 0;
  uint32_t implemented_hnonsec_ = 0;
  bool large_data_ = false;
};

}  // namespace ostrella
