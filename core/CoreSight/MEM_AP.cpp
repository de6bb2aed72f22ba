/*
 * Performs single memory accesses through a memory access port and the setup that decides how they
 * may be made. Init probes the port: which CSW Size codes stick, which HPROT and HNONSEC bits are
 * implemented, and whether BASE points at a ROM table. It then writes the original CSW back. Each
 * single access writes CSW (csw_base_ plus a size code), then TAR, then DRW. WriteReg skips a CSW
 * write that matches the cached value, and that cache counts only while its recorded epoch equals
 * DebugPort::CacheEpoch, so any recovery on the debug port forces the next CSW write.
 */
#include "core/CoreSight/MEM_AP.h"

#include <string>

#include "core/CoreSight/DebugPort.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {
namespace {

// CSW Size field codes of the sizes a single access can use.
std::optional<uint32_t> SizeCode(int32_t size) {
  // Other sizes give nullopt, so a single access is refused for them whatever transfer_sizes_
  // holds.
  switch (size) {
    case 8:
      return 0;
    case 16:
      return 1;
    case 32:
      return 2;
    default:
      return std::nullopt;
  }
}

bool IsMisaligned(uint32_t address, int32_t size) {
  // The mask is the size in bytes minus one: 0 for 8 bits, 1 for 16 and 3 for 32. Example: 0x1002
  // with 32 bits gives 0x1002 & 3 = 2, which is misaligned.
  return (address & static_cast<uint32_t>(size / 8 - 1)) != 0;
}

std::string MisalignedText(const char* what, uint32_t address, int32_t size) {
  return std::string(what) + " of " + std::to_string(size) + " bits at unaligned address " +
         FormatAddress(address);
}

// Returns the bit offset of the value within the 32-bit data word. Example: a byte at 0x1003 sits
// at 24, and a halfword at 0x1002 at 16.
uint32_t LaneShift(uint32_t address, int32_t size) {
  switch (size) {
    case 8:
      return 8 * (address & 3);
    case 16:
      return 8 * (address & 2);
    default:
      return 0;
  }
}

}  // namespace

// csw_base_ starts with single address increment, plus DbgSwEnable when the type flags ask for it.
// InitHprot adds HPROT and HNONSEC later.
MEM_AP::MEM_AP(DebugPort& dp, std::shared_ptr<const APAddressBase> address,
               std::optional<uint32_t> idr, uint32_t type_flags)
    : AccessPort(dp, std::move(address), idr, type_flags),
      csw_base_(CSW_ADDRINC_SINGLE |
                ((type_flags & AccessPortType::kFlagDbgSwEnable) ? CSW_DBG_SW_ENABLE : 0)),
      page_size_((type_flags & AccessPortType::kFlag4kPage) ? 4096 : 1024) {}

void MEM_AP::Init() {
  AccessPort::Init();
  // CSW and CFG are read first because the tests below overwrite CSW; the last line restores the
  // value read here.
  const uint32_t initial_csw = ReadReg(CSW, true).Value();
  const uint32_t cfg = ReadReg(CFG, true).Value();
  large_data_ = (cfg & CFG_LARGE_DATA) != 0;
  InitTransferSizes(initial_csw);
  InitHprot(initial_csw);
  InitRomTable();
  WriteReg(CSW, initial_csw);
}

// A Size code that the port does not implement reads back as a different code. The write itself is
// skipped when the cached CSW already holds the value.
bool MEM_AP::TestTransferSize(uint32_t initial_csw, uint32_t size_code) {
  WriteReg(CSW, (initial_csw & ~CSW_SIZE_MASK) | size_code);
  const auto read_back = ReadReg(CSW, false);
  return (read_back.Value() & CSW_SIZE_MASK) == size_code;
}

void MEM_AP::InitTransferSizes(uint32_t initial_csw) {
  if ((type_flags_ & AccessPortType::kFlagAllSizes) && !large_data_) {
    transfer_sizes_ = {8, 16, 32};
  } else if (large_data_) {
    transfer_sizes_ = {32};
    // Codes 0, 1, 3, 4 and 5 give 8 << code = 8, 16, 64, 128 and 256 bits; 32 is added without a
    // test.
    for (uint32_t code : {0u, 1u, 3u, 4u, 5u}) {
      if (TestTransferSize(initial_csw, code)) transfer_sizes_.insert(8 << code);
    }
  } else if (TestTransferSize(initial_csw, 1)) {
    transfer_sizes_ = {8, 16, 32};
  }
}

void MEM_AP::InitHprot(uint32_t initial_csw) {
  Log().LogDebug("default HPROT=" + HexUpper((initial_csw >> 24) & 0xF, 8) +
                 " HNONSEC=" + HexUpper((initial_csw >> 30) & 1, 8));
  // Writing every HPROT and HNONSEC bit and reading CSW back shows which bits are implemented.
  // Example: implemented HPROT 0xB masks the default hprot_ 3 to 3, which goes into csw_base_ as
  // 0x03000000.
  WriteReg(CSW, initial_csw | CSW_HPROT_MASK | CSW_HNONSEC);
  const uint32_t implemented = ReadReg(CSW, true).Value();
  implemented_hprot_ = (implemented >> 24) & 0xF;
  implemented_hnonsec_ = (implemented >> 30) & 1;
  Log().LogDebug("implemented HPROT=" + HexUpper(implemented_hprot_, 8) +
                 " HNONSEC=" + HexUpper(implemented_hnonsec_, 8));
  hprot_ &= implemented_hprot_;
  csw_base_ = (csw_base_ & ~CSW_HPROT_MASK) | (hprot_ << 24);
  hnonsec_ &= implemented_hnonsec_;
  csw_base_ = (csw_base_ & ~CSW_HNONSEC) | (hnonsec_ << 30);
}

void MEM_AP::InitRomTable() {
  const uint32_t base = ReadReg(BASE, true).Value();
  // Bit 1 is the format and bit 0 is presence. Both clear is the legacy format, taken as a table.
  // 0xFFFFFFFF, or the format bit without presence, means no table. Presence without the format
  // bit raises.
  const bool format = (base & 2) != 0;
  const bool present = (base & 1) != 0;
  if (!format && !present) {
    has_rom_table_ = true;  // legacy format
  } else if (base == 0xFFFFFFFF || !present) {
    has_rom_table_ = false;
  } else if (format && present) {
    has_rom_table_ = true;
  } else {
    throw Exception("invalid AP BASE value 0x" + HexUpper(base, 8));
  }
}

DelayResult<uint32_t> MEM_AP::ReadReg(uint32_t offset, bool now) {
  return dp_.ReadAP(address_->Address() + offset, now);
}

void MEM_AP::WriteReg(uint32_t offset, uint32_t value) {
  // The write is skipped only when the cache is valid and equal. A failed write empties the cache,
  // because the chip's CSW is then unknown.
  const bool is_csw = (offset & 0xFFC) == CSW;
  if (is_csw && CachedCsw() == value) return;
  try {
    dp_.WriteAP(address_->Address() + offset, value);
  } catch (...) {
    if (is_csw) csw_cache_.reset();
    throw;
  }
  if (is_csw) {
    csw_cache_ = value;
    csw_epoch_ = dp_.CacheEpoch();
  }
}

std::optional<uint32_t> MEM_AP::CachedCsw() const {
  if (csw_cache_ && csw_epoch_ == dp_.CacheEpoch()) return csw_cache_;
  return std::nullopt;
}

void MEM_AP::HandleError(const std::exception& failure) { dp_.HandleError(failure); }

void MEM_AP::InvalidateCache() { csw_cache_.reset(); }

bool MEM_AP::IsEnabledFor(int32_t state) {
  if (state != kNonSecure && state != kSecure) throw Exception("unsupported security state");
  const uint32_t csw = ReadReg(CSW, true).Value();
  // Non-secure access needs either enable bit; secure access needs SDEVICE_EN.
  if (state == kNonSecure) return (csw & (CSW_DEVICE_EN | CSW_SDEVICE_EN)) != 0;
  return (csw & CSW_SDEVICE_EN) != 0;
}

void MEM_AP::FindComponents() {
  try {
    if (has_rom_table_ && !IsEnabledFor(kNonSecure)) {
      Log().LogDebug("Skipping CoreSight discovery for because it is disabled");
    }
  } catch (const std::exception& failure) {
    // Nothing depends on this check; the port stays usable for memory access.
    Log().LogDebug("CoreSight discovery check of AP" + address_->ToString() +
                   " failed: " + failure.what());
  }
}

DelayResult<uint32_t> MEM_AP::ReadMemory(uint32_t address, int32_t size, bool now) {
  if (IsMisaligned(address, size)) throw ArgumentError(MisalignedText("read", address, size));
  const auto code = SizeCode(size);
  if (!transfer_sizes_.contains(size) || !code) {
    throw DAPAccessIntf::TransferError(std::to_string(size) + "-bit transfers are not supported");
  }
  auto extract = [address, size](uint32_t word) -> uint32_t {
    switch (size) {
      case 8:
        return (word >> LaneShift(address, 8)) & 0xFF;
      case 16:
        return (word >> LaneShift(address, 16)) & 0xFFFF;
      default:
        return word;
    }
  };
  // CSW, TAR and DRW are queued in that order, so the DRW read uses the size and address set just
  // before it. A failure while queueing, or later when the deferred value is taken, goes through
  // HandleError.
  try {
    WriteReg(CSW, csw_base_ | *code);
    WriteReg(TAR, address);
    auto drw = ReadReg(DRW, false);
    if (now) return DelayResult<uint32_t>::FromValue(extract(drw.Value()));
    return DelayResult<uint32_t>::FromCallback([this, drw, extract]() {
      try {
        return extract(drw.Value());
      } catch (const std::exception& failure) {
        HandleError(failure);
        throw;
      }
    });
  } catch (const std::exception& failure) {
    HandleError(failure);
    throw;
  }
}

void MEM_AP::WriteMemory(uint32_t address, uint32_t value, int32_t size) {
  if (IsMisaligned(address, size)) throw Exception(MisalignedText("write", address, size));
  const auto code = SizeCode(size);
  if (!transfer_sizes_.contains(size) || !code) {
    throw DAPAccessIntf::TransferError(std::to_string(size) + "-bit transfers are not supported");
  }
  WriteReg(CSW, csw_base_ | *code);
  try {
    WriteReg(TAR, address);
    // The value is moved into its byte lane. Example: byte 0xAB at 0x1001 goes out as 0x0000AB00.
    WriteReg(DRW, value << LaneShift(address, size));
  } catch (const std::exception& failure) {
    HandleError(failure);
    throw;
  }
}

DelayResult<uint32_t> MEM_AP::Read32(uint32_t address, bool now) {
  return ReadMemory(address, 32, now);
}

}  // namespace ostrella
