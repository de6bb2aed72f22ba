/*
 * Models the two-bank STM32H7 flash controller on FlashController. Each Bank holds its own key
 * lock, timer, control and status bits, write-protection registers and a flash-word write buffer,
 * while ACR, the option lock and the option status are shared. Array writes gather bytes in the
 * bank's buffer and program it once every byte is filled or FW is written. Erases and programs
 * change the cells at once, and the bank's timer only holds BSY and QW. Option changes written to
 * the _PRG registers take effect when OPTSTART is written and are discarded by Reset.
 */
#include "tests/sim/flash/Stm32H7FlashController.h"

#include <algorithm>
#include <cstring>

#include "core/Utils/Exceptions.h"

namespace ostrella::sim {

namespace {

using C = Stm32H7FlashController;

constexpr uint32_t kRegisterSize = 0x1000;
constexpr uint32_t kAcrReset = 0x37;
constexpr uint32_t kAcrWritable = 0x3F;  // LATENCY, WRHIGHFREQ
// FLASH_CR comes out of reset with only PSIZE set, to 3.
constexpr uint32_t kCrReset = 3u << C::kCrPsizeShift;
// PG, SER, BER, PSIZE, SNB, CRC_EN and the interrupt enables; LOCK, FW and START act.
constexpr uint32_t kCrStored =
    C::kCrPg | C::kCrSer | C::kCrBer | C::kCrPsizeMask | C::kCrSnbMask | (1u << 15) | 0x0FEF0000u;
// Status bits cleared by writing 1 to FLASH_CCR; BSY, QW and WBNE are computed on read.
constexpr uint32_t kCcrClearable = C::kSrEop | C::kSrErrors | C::kSrCrcend;
constexpr uint32_t kOptcrStored = (1u << 30) | (1u << 31);  // OPTCHANGEERRIE, SWAP_BANK
constexpr uint32_t kWpsnMask = 0xFF;

// A narrow key write never passes its own value to the lock; 0 is passed instead.
uint32_t KeyValue(LaneWrite write) { return write.Full() ? write.value : 0; }

}  // namespace

Stm32H7FlashController::Stm32H7FlashController(Stm32H7FlashOptions options)
    : FlashController(kRegisterBase, kRegisterSize, kFlashBase, options.flash_size),
      options_(options),
      option_lock_(kOptKey1, kOptKey2),
      acr_(kAcrReset),
      optsr_cur_(options.option_status),
      optsr_prg_(options.option_status) {
  // Each bank's sector count must fit the 8 WPSN bits, since sector n is guarded by bit n; two
  // banks of 8 sectors is the largest size accepted.
  if (options.flash_size == 0 || options.flash_size % (2 * kSectorSize) != 0 ||
      options.flash_size / 2 / kSectorSize > 8) {
    throw ArgumentError("The flash must hold two banks of at most 8 sectors each");
  }
  for (Bank& bank : banks_) bank.cr = kCrReset;
  // Also derives read_protected_ from the initial RDP field.
  SetOptionStatus(options.option_status);
}

uint32_t Stm32H7FlashController::ReadRegister(uint32_t offset) const {
  // Offsets past the bank 2 block read as 0, and writes to them are ignored.
  if (offset >= 2 * kBank2) return 0;
  const unsigned index = offset >= kBank2 ? 1 : 0;
  const Bank& bank = banks_[index];
  // The low byte picks the register, so the bank 2 block reaches the same cases with its own bank
  // state; ACR, OPTCR and OPTSR read the same from either block.
  switch (offset & 0xFF) {
    case kAcr:
      return acr_;
    case kCr:
      return bank.cr | (bank.lock.Locked() ? kCrLock : 0);
    case kSr: {
      const bool busy = bank.timer.Busy() || stuck_busy_;
      // BSY and QW rise together from the timer or the stuck flag; WBNE is set while the buffer
      // holds any byte.
      return bank.sr | (busy ? kSrBsy | kSrQw : 0) | (bank.buffer_mask != 0 ? kSrWbne : 0);
    }
    case kOptcr:
      return optcr_ | (option_lock_.Locked() ? kOptcrOptlock : 0);
    case kOptsrCur:
      return optsr_cur_;
    case kOptsrPrg:
      return optsr_prg_;
    case kWpsnCur:
      return bank.wpsn_cur;
    case kWpsnPrg:
      return bank.wpsn_prg;
    default:
      return 0;  // key and clear registers are write-only; the rest is not modelled
  }
}

bool Stm32H7FlashController::WriteRegister(uint32_t offset, LaneWrite write) {
  if (offset >= 2 * kBank2) return true;
  const unsigned index = offset >= kBank2 ? 1 : 0;
  Bank& bank = banks_[index];
  switch (offset & 0xFF) {
    case kAcr:
      acr_ = write.Merge(acr_) & kAcrWritable;
      return true;
    case kKeyr:
      return bank.lock.WriteKey(KeyValue(write));
    case kOptkeyr:
      return option_lock_.WriteKey(KeyValue(write));
    case kCr:
      WriteControl(index, write);
      return true;
    case kCcr:
      bank.sr &= ~(write.value & write.mask & kCcrClearable);
      return true;
    case kOptcr:
      WriteOptionControl(write);
      return true;
    case kOptsrPrg:
      // The _PRG registers change only while the option lock is open, and take effect at OPTSTART.
      if (!option_lock_.Locked()) optsr_prg_ = write.Merge(optsr_prg_);
      return true;
    case kWpsnPrg:
      if (!option_lock_.Locked()) bank.wpsn_prg = write.Merge(bank.wpsn_prg) & kWpsnMask;
      return true;
    default:
      return true;
  }
}

void Stm32H7FlashController::WriteControl(unsigned index, LaneWrite write) {
  Bank& bank = banks_[index];
  if (bank.lock.Locked()) return;
  // The bank is unlocked here, so the read-back value carries no LOCK and narrow writes merge into
  // the stored bits.
  const uint32_t written = write.Merge(ReadRegister(index * kBank2 + kCr));
  // START is set explicitly only on a 0-to-1 change and is otherwise kept from its old value; only
  // the timer's end or a refused erase clears it.
  const bool start = (written & kCrStart) != 0 && (bank.cr & kCrStart) == 0;
  // START is cleared by the hardware when the erase is over.
  bank.cr = (written & kCrStored) | (bank.cr & kCrStart);
  // FW forces a partly filled buffer out before any erase starts.
  if ((written & kCrFw) != 0 && bank.buffer_mask != 0) CommitWriteBuffer(index);
  if (start) {
    bank.cr |= kCrStart;
    StartErase(index);
  }
  // LOCK is taken last, so one write can commit, start and lock.
  if ((written & kCrLock) != 0) bank.lock.Lock();
}

void Stm32H7FlashController::WriteOptionControl(LaneWrite write) {
  if (option_lock_.Locked()) return;
  const uint32_t written = write.Merge(ReadRegister(kOptcr));
  optcr_ = written & kOptcrStored;
  // OPTSTART applies OPTSR_PRG and both banks' WPSN_PRG at once, with no busy time.
  if ((written & kOptcrOptstart) != 0) {
    SetOptionStatus(optsr_prg_);
    for (Bank& bank : banks_) bank.wpsn_cur = bank.wpsn_prg;
  }
  if ((written & kOptcrOptlock) != 0) option_lock_.Lock();
}

void Stm32H7FlashController::StartErase(unsigned index) {
  Bank& bank = banks_[index];
  const uint32_t bank_offset = index * BankSize();
  if ((bank.cr & kCrBer) != 0) {
    // A bank erase is refused if any of the bank's 8 sectors is protected.
    if (read_protected_ || (bank.wpsn_cur & kWpsnMask) != kWpsnMask) {
      bank.cr &= ~kCrStart;
      bank.sr |= kSrWrperr;
      return;
    }
    EraseMassCells(bank_offset, BankSize());
    // Erase and program times are indexed by the bank's PSIZE.
    bank.timer.Start(options_.timing.bank_erase[Psize(bank)]);
    return;
  }
  if ((bank.cr & kCrSer) != 0) {
    const uint32_t sector = (bank.cr & kCrSnbMask) >> kCrSnbShift;
    // An SNB beyond the bank's sectors is refused like a protected sector, with WRPERR.
    if (sector >= SectorsPerBank() || read_protected_ || SectorWriteProtected(index, sector)) {
      bank.cr &= ~kCrStart;
      bank.sr |= kSrWrperr;
      return;
    }
    EraseSectorCells(bank_offset + sector * kSectorSize, kSectorSize);
    bank.timer.Start(options_.timing.sector_erase[Psize(bank)]);
    return;
  }
  bank.cr &= ~kCrStart;
}

bool Stm32H7FlashController::ArrayWrite(uint32_t offset, unsigned size, uint32_t value) {
  // Offsets from BankSize on belong to bank 2.
  const unsigned index = offset >= BankSize() ? 1 : 0;
  Bank& bank = banks_[index];
  // LOCK leaves the other FLASH_CR bits as they were, but a PG bit kept under it opens no
  // programming sequence.
  if ((bank.cr & kCrPg) == 0 || bank.lock.Locked()) {
    // Unlike the F1, a write with PG clear or the bank locked raises PGSERR.
    bank.sr |= kSrPgserr;
    return true;
  }
  const uint32_t word = offset & ~(kFlashWordSize - 1);
  if (bank.buffer_mask != 0 && word != bank.buffer_offset) {
    // A write to another flash word while the buffer holds data: the buffer is dropped.
    bank.buffer_mask = 0;
    bank.sr |= kSrIncerr;
    return true;
  }
  const uint32_t lane = offset - word;
  // There is one mask bit per byte of the flash word: a 4-byte write at lane 8 sets 0xF00, and
  // eight such writes fill 0xFFFFFFFF.
  const uint32_t bytes = ((1u << size) - 1u) << lane;
  // Rewriting a byte already buffered raises STRBERR and keeps the buffer.
  if ((bank.buffer_mask & bytes) != 0) {
    bank.sr |= kSrStrberr;
    return true;
  }
  if (bank.buffer_mask == 0) {
    // Bytes never written are committed as 0xFF.
    bank.buffer.fill(0xFF);
    bank.buffer_offset = word;
  }
  std::memcpy(bank.buffer.data() + lane, &value, size);
  bank.buffer_mask |= bytes;
  if (bank.buffer_mask == 0xFFFFFFFFu) CommitWriteBuffer(index);
  return true;
}

void Stm32H7FlashController::CommitWriteBuffer(unsigned index) {
  Bank& bank = banks_[index];
  // The mask is cleared first, so the buffer is empty whatever the outcome.
  bank.buffer_mask = 0;
  if (ConsumeInjectedProgramError()) {
    bank.sr |= kSrOperr;
    return;
  }
  // The sector comes from the buffered word's offset within its bank.
  const uint32_t sector = (bank.buffer_offset - index * BankSize()) / kSectorSize;
  if (read_protected_ || SectorWriteProtected(index, sector)) {
    bank.sr |= kSrWrperr;
    return;
  }
  ProgramCellsAnd(bank.buffer_offset, bank.buffer.data(), kFlashWordSize);
  bank.timer.Start(options_.timing.flash_word_program[Psize(bank)]);
}

bool Stm32H7FlashController::SectorWriteProtected(unsigned bank, uint32_t sector) const {
  return (banks_[bank].wpsn_cur & (1u << sector)) == 0;
}

void Stm32H7FlashController::Advance(std::chrono::nanoseconds elapsed) {
  // Stuck busy freezes both banks' timers.
  if (stuck_busy_) return;
  for (Bank& bank : banks_) {
    // Each bank's timer runs on its own; its end sets EOP and clears START for that bank only.
    if (bank.timer.Advance(elapsed)) {
      bank.cr &= ~kCrStart;
      bank.sr |= kSrEop;
    }
  }
}

void Stm32H7FlashController::Reset() {
  for (Bank& bank : banks_) {
    bank.lock.Reset();
    bank.timer.Cancel();
    bank.cr = kCrReset;
    bank.sr = 0;
    bank.buffer_mask = 0;
    // Unapplied _PRG changes are discarded by reloading them from the current values, which
    // survive reset along with read protection.
    bank.wpsn_prg = bank.wpsn_cur;
  }
  option_lock_.Reset();
  acr_ = kAcrReset;
  optcr_ = 0;
  optsr_prg_ = optsr_cur_;
}

void Stm32H7FlashController::ForceBankErrorFlags(unsigned bank, uint32_t status_bits) {
  // Only bits that FLASH_CCR can clear are set.
  if (bank > 1) throw ArgumentOutOfRangeError("bank", "0 or 1");
  banks_[bank].sr |= status_bits & kCcrClearable;
}

void Stm32H7FlashController::SetOptionStatus(uint32_t optsr) {
  optsr_cur_ = optsr;
  // Any RDP value other than kRdpLevel0 counts as read protected.
  read_protected_ = ((optsr & kOptsrRdpMask) >> kOptsrRdpShift) != kRdpLevel0;
}

void Stm32H7FlashController::SetReadProtected(bool protect) {
  const uint32_t level = protect ? 0xBB : kRdpLevel0;
  SetOptionStatus((optsr_cur_ & ~kOptsrRdpMask) | (level << kOptsrRdpShift));
  // PRG mirrors CUR, so a later Reset or OPTSTART keeps the new level.
  optsr_prg_ = optsr_cur_;
}

void Stm32H7FlashController::SetWriteProtected(uint32_t address, bool protect) {
  const int64_t offset = ArrayOffset(address, 1);
  if (offset < 0) throw ArgumentOutOfRangeError("address", "outside the flash array");
  const unsigned index = static_cast<uint32_t>(offset) >= BankSize() ? 1 : 0;
  const uint32_t sector = (static_cast<uint32_t>(offset) - index * BankSize()) / kSectorSize;
  Bank& bank = banks_[index];
  const uint32_t bit = 1u << sector;
  bank.wpsn_cur = protect ? (bank.wpsn_cur & ~bit) : (bank.wpsn_cur | bit);
  // Protection takes effect at once and PRG follows it, so Reset does not undo it.
  bank.wpsn_prg = bank.wpsn_cur;
}

std::chrono::nanoseconds Stm32H7FlashController::BusyRemaining() const {
  if (stuck_busy_) return std::chrono::nanoseconds::max();
  // Both banks can be busy at once, so the longer remaining time is reported.
  return std::max(banks_[0].timer.Remaining(), banks_[1].timer.Remaining());
}

}  // namespace ostrella::sim
