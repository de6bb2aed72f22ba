/*
 * Models the FPEC as register state plus two key-sequence locks and one busy timer, built on
 * FlashController for the cell array. Programming and erasing change the cells at once; the timer
 * only holds BSY for the operation's time, and Advance ends it by clearing STRT and setting EOP.
 * LOCK and OPTWRE are read back from the two locks, while the option bytes, WRPR and read
 * protection persist across Reset.
 */
#include "tests/sim/flash/Stm32F1FlashController.h"

#include <cstring>

#include "core/Utils/Exceptions.h"

namespace ostrella::sim {

namespace {

constexpr uint32_t kRegisterSize = 0x400;
constexpr uint32_t kAcrReset = 0x30;
constexpr uint32_t kAcrWritable = 0x1F;  // LATENCY, HLFCYA, PRFTBE
constexpr uint32_t kAcrPrftbe = 1u << 4;
constexpr uint32_t kAcrPrftbs = 1u << 5;
// Status bits that a written 1 clears; BSY is computed on read, never stored.
constexpr uint32_t kSrClearable = Stm32F1FlashController::kSrPgerr |
                                  Stm32F1FlashController::kSrWrprterr |
                                  Stm32F1FlashController::kSrEop;
constexpr uint32_t kCrStored = Stm32F1FlashController::kCrPg | Stm32F1FlashController::kCrPer |
                               Stm32F1FlashController::kCrMer | Stm32F1FlashController::kCrOptpg |
                               Stm32F1FlashController::kCrOpter | Stm32F1FlashController::kCrStrt |
                               Stm32F1FlashController::kCrErrie | Stm32F1FlashController::kCrEopie;

}  // namespace

Stm32F1FlashController::Stm32F1FlashController(Stm32F1FlashOptions options)
    : FlashController(kRegisterBase, kRegisterSize, kFlashBase, options.flash_size),
      options_(options),
      lock_(kKey1, kKey2),
      option_lock_(kKey1, kKey2),
      acr_(kAcrReset),
      obr_(options.option_bytes),
      wrpr_(options.write_protection) {
  // A zero page size would also divide by zero in the page arithmetic below.
  if (options.page_size == 0 || options.flash_size % options.page_size != 0) {
    throw ArgumentError("The flash size must be a whole number of pages");
  }
  read_protected_ = (obr_ & kObrRdprt) != 0;
}

uint32_t Stm32F1FlashController::ReadRegister(uint32_t offset) const {
  switch (offset) {
    case kAcr:
      // PRFTBS follows PRFTBE on every read, since writes keep only the low five bits; at reset
      // both come from 0x30.
      return acr_ | ((acr_ & kAcrPrftbe) != 0 ? kAcrPrftbs : 0);
    case kSr:
      return sr_ | (timer_.Busy() || stuck_busy_ ? kSrBsy : 0);
    case kCr:
      // OPTWRE reads as 1 only while the option key sequence has unlocked.
      return cr_ | (lock_.Locked() ? kCrLock : 0) | (option_lock_.Locked() ? 0 : kCrOptwre);
    case kAr:
      return ar_;
    case kObr:
      return obr_;
    case kWrpr:
      return wrpr_;
    default:
      return 0;  // the key registers are write-only
  }
}

bool Stm32F1FlashController::WriteRegister(uint32_t offset, LaneWrite write) {
  switch (offset) {
    case kAcr:
      acr_ = write.Merge(acr_) & kAcrWritable;
      return true;
    case kKeyr:
      // A narrow write passes ~kKey1 & ~kKey2, which shares no set bit with either key and so
      // equals neither: it counts as a wrong sequence and locks until reset.
      return lock_.WriteKey(write.Full() ? write.value : ~kKey1 & ~kKey2);
    case kOptkeyr:
      // While FLASH_CR is locked, option keys are accepted but ignored, so they cannot trip the
      // option lock.
      if (lock_.Locked()) return true;
      return option_lock_.WriteKey(write.Full() ? write.value : ~kKey1 & ~kKey2);
    case kSr:
      // Only bits written as 1 inside the written lanes clear, e.g. writing PGERR alone leaves
      // WRPRTERR and EOP set.
      sr_ &= ~(write.value & write.mask & kSrClearable);
      return true;
    case kCr:
      WriteControl(write);
      return true;
    case kAr:
      // AR stays fixed while an operation is busy.
      if (!timer_.Busy()) ar_ = write.Merge(ar_);
      return true;
    default:
      return true;  // read-only and reserved words ignore writes
  }
}

void Stm32F1FlashController::WriteControl(LaneWrite write) {
  if (lock_.Locked()) return;
  // Merging into the read-back value keeps OPTWRE as it reads now for narrow writes; a full-word
  // write without bit 9 therefore relocks the option bytes.
  const uint32_t written = write.Merge(ReadRegister(kCr));
  // Only a 0-to-1 change of STRT starts an erase; writing STRT again while it is set does nothing.
  const bool start = (written & kCrStrt) != 0 && (cr_ & kCrStrt) == 0;
  // STRT is set by software only and cleared by the hardware when the erase is over.
  cr_ = (written & kCrStored) | (cr_ & kCrStrt);
  if ((written & kCrOptwre) == 0) option_lock_.Lock();
  if (start) StartErase();
  // LOCK is applied after the erase starts, so one write of STRT with LOCK still erases.
  if ((written & kCrLock) != 0) lock_.Lock();
}

void Stm32F1FlashController::StartErase() {
  // MER is checked before PER, so with both set a mass erase runs.
  if ((cr_ & kCrMer) != 0) {
    // Mass erase needs no read protection and every WRPR bit set; otherwise STRT drops at once and
    // the timer is not started.
    if (read_protected_ || wrpr_ != 0xFFFFFFFFu) {
      sr_ |= kSrWrprterr;
      cr_ &= ~kCrStrt;
      return;
    }
    EraseMassCells(0, FlashSize());
    timer_.Start(options_.timing.mass_erase);
    return;
  }
  if ((cr_ & kCrPer) != 0) {
    // An AR outside the array, or neither MER nor PER set, ends at the STRT clear below with no
    // flag.
    const int64_t offset = ArrayOffset(ar_, 1);
    if (offset >= 0) {
      const uint32_t page = static_cast<uint32_t>(offset) / options_.page_size;
      if (read_protected_ || PageWriteProtected(page)) {
        sr_ |= kSrWrprterr;
        cr_ &= ~kCrStrt;
        return;
      }
      // The whole page holding AR is erased, e.g. AR 0x08001810 with 2 KiB pages erases page 3.
      EraseSectorCells(page * options_.page_size, options_.page_size);
      timer_.Start(options_.timing.page_erase);
      return;
    }
  }
  cr_ &= ~kCrStrt;
}

bool Stm32F1FlashController::ArrayWrite(uint32_t offset, unsigned size, uint32_t value) {
  // LOCK locks the whole FPEC, not only FLASH_CR: a PG bit left set under it programs nothing.
  if ((cr_ & kCrPg) == 0 || lock_.Locked()) return true;
  // The FPEC answers anything but a half-word with a bus error.
  if (size != 2) return false;
  // An injected error uses up one count and leaves the cells alone.
  if (ConsumeInjectedProgramError()) {
    sr_ |= kSrPgerr;
    return true;
  }
  if (read_protected_ || PageWriteProtected(offset / options_.page_size)) {
    sr_ |= kSrWrprterr;
    return true;
  }
  uint16_t current;
  std::memcpy(&current, Cells(offset), 2);
  const auto data = static_cast<uint16_t>(value);
  // Only erased cells are programmed; writing 0x0000 is the one exception.
  if (current != 0xFFFF && data != 0) {
    sr_ |= kSrPgerr;
    return true;
  }
  uint8_t bytes[2];
  std::memcpy(bytes, &data, 2);
  ProgramCells(offset, bytes, 2);
  // AR tracks the address last programmed.
  ar_ = FlashBase() + offset;
  timer_.Start(options_.timing.half_word_program);
  return true;
}

void Stm32F1FlashController::Advance(std::chrono::nanoseconds elapsed) {
  // While stuck, elapsed time never reaches the timer, so the operation's full remaining time is
  // still due after release.
  if (stuck_busy_) return;
  if (timer_.Advance(elapsed)) {
    cr_ &= ~kCrStrt;
    sr_ |= kSrEop;
  }
}

void Stm32F1FlashController::Reset() {
  // obr_, wrpr_ and read_protected_ are kept; only the FPEC registers, the locks and the timer
  // return to their reset state.
  lock_.Reset();
  option_lock_.Reset();
  timer_.Cancel();
  acr_ = kAcrReset;
  sr_ = 0;
  cr_ = 0;
  ar_ = 0;
}

void Stm32F1FlashController::ForceErrorFlags(uint32_t status_bits) {
  // Only PGERR, WRPRTERR and EOP can be forced; BSY cannot.
  sr_ |= status_bits & kSrClearable;
}

void Stm32F1FlashController::SetReadProtected(bool protect) {
  SetOptionBytesRegister(protect ? (obr_ | kObrRdprt) : (obr_ & ~kObrRdprt));
}

void Stm32F1FlashController::SetOptionBytesRegister(uint32_t obr) {
  obr_ = obr;
  // read_protected_ is set only here and in the constructor, so OBR changes must come through this
  // method.
  read_protected_ = (obr_ & kObrRdprt) != 0;
}

void Stm32F1FlashController::SetWriteProtected(uint32_t address, bool protect) {
  const int64_t offset = ArrayOffset(address, 1);
  if (offset < 0) throw ArgumentOutOfRangeError("address", "outside the flash array");
  const uint32_t bit = WrprBitOfPage(static_cast<uint32_t>(offset) / options_.page_size);
  // A cleared bit protects, so protecting clears the page group's bit.
  wrpr_ = protect ? (wrpr_ & ~bit) : (wrpr_ | bit);
}

uint32_t Stm32F1FlashController::WrprBitOfPage(uint32_t page) const {
  // Each of WRP0..WRP30 guards 4 KiB of pages; WRP31 guards all the pages above them.
  const uint32_t pages_per_bit = options_.page_size >= 4096 ? 1 : 4096 / options_.page_size;
  const uint32_t index = page / pages_per_bit;
  return 1u << (index < 31 ? index : 31);
}

bool Stm32F1FlashController::PageWriteProtected(uint32_t page) const {
  return (wrpr_ & WrprBitOfPage(page)) == 0;
}

std::chrono::nanoseconds Stm32F1FlashController::BusyRemaining() const {
  if (stuck_busy_) return std::chrono::nanoseconds::max();
  return timer_.Remaining();
}

}  // namespace ostrella::sim
