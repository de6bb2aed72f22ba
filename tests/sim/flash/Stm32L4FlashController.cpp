/*
 * Models the STM32L4 flash interface: its registers, double-word programming, page and bank erase,
 * and option bytes. Register accesses come in through ReadRegister and WriteRegister. A write to
 * FLASH_CR may start an erase or an option program, and array writes gather two 32-bit words
 * before ProgramDoubleWord changes the cells. The cells change immediately, while timer_ keeps BSY
 * up until Advance has passed the operation's time, then drops STRT and OPTSTRT. The option bytes
 * live in two sets: registers_ is what the registers show and accept while the option lock is
 * open, and stored_ is what OPTSTRT saves and what the constructor and OBL_LAUNCH load back. Write
 * protection comes from two WRP page ranges per bank, and read protection from the RDP byte of
 * OPTR.
 */
#include "tests/sim/flash/Stm32L4FlashController.h"

#include <cstring>

#include "core/Utils/Exceptions.h"

namespace ostrella::sim {

namespace {

using C = Stm32L4FlashController;

constexpr uint32_t kRegisterSize = 0x400;
constexpr uint32_t kAcrReset = 0x600;
constexpr uint32_t kAcrWritable =
    0x7F07;  // LATENCY, PRFTEN, ICEN, DCEN, ICRST, DCRST, RUN_PD, SLEEP_PD
// These are the only SR bits that a written 1 clears and that ForceErrorFlags can raise. BSY is
// not among them, because ReadRegister builds it from the timer.
constexpr uint32_t kSrClearable = C::kSrEop | C::kSrOperr | C::kSrProgerr | C::kSrWrperr |
                                  C::kSrPgaerr | C::kSrSizerr | C::kSrPgserr | C::kSrMiserr |
                                  C::kSrFasterr | C::kSrRderr | C::kSrOptverr;
// Errors of an earlier programming step that block the next program or erase.
constexpr uint32_t kSrProgrammingErrors =
    C::kSrProgerr | C::kSrPgaerr | C::kSrSizerr | C::kSrPgserr | C::kSrMiserr | C::kSrFasterr;
// These CR bits are kept as written. LOCK and OPTLOCK come from the key locks, STRT and OPTSTRT
// only from a start, and OBL_LAUNCH is never stored, so it acts once per write.
constexpr uint32_t kCrStored = C::kCrPg | C::kCrPer | C::kCrMer1 | C::kCrPnbMask | C::kCrBker |
                               C::kCrMer2 | C::kCrFstpg | C::kCrEopie | C::kCrErrie | C::kCrRderrie;
constexpr uint32_t kCrHardwareCleared = C::kCrStrt | C::kCrOptstrt;
constexpr uint32_t kWrpReserved = 0xFF00FF00;

struct WrpArea {
  uint32_t first;
  uint32_t last;
};

// A WRP register holds the first page in bits 0..7 and the last in bits 16..23. EncodeWrp(0xFF, 0)
// gives 0xFF00FFFF, an area whose first page lies past its last and so protects nothing.
WrpArea DecodeWrp(uint32_t reg) { return WrpArea{reg & 0xFF, (reg >> 16) & 0xFF}; }

uint32_t EncodeWrp(uint32_t first, uint32_t last) {
  return kWrpReserved | (first & 0xFF) | ((last & 0xFF) << 16);
}

// Both ends count: first 3, last 5 covers pages 3, 4 and 5.
bool AreaCovers(uint32_t reg, uint32_t page) {
  const WrpArea area = DecodeWrp(reg);
  return area.first <= page && page <= area.last;
}

bool AreaEnabled(uint32_t reg) {
  const WrpArea area = DecodeWrp(reg);
  return area.first <= area.last;
}

uint32_t KeyValue(LaneWrite write) {
  // A narrow write never carries a whole key.
  return write.Full() ? write.value : 0;
}

}  // namespace

Stm32L4FlashController::Stm32L4FlashController(Stm32L4FlashOptions options)
    : FlashController(kRegisterBase, kRegisterSize, kFlashBase, options.flash_size),
      options_(options),
      lock_(kKey1, kKey2),
      option_lock_(kOptKey1, kOptKey2),
      acr_(kAcrReset) {
  // Two equal banks of whole pages are needed, and a page number within a bank must fit the 8-bit
  // page fields of the WRP registers.
  if (options.flash_size == 0 || options.flash_size % (2 * kPageSize) != 0 ||
      options.flash_size / 2 / kPageSize > 256) {
    throw ArgumentError("The flash must hold two banks of at most 256 pages each");
  }
  // The stored set is seeded and then loaded, so registers_ and read_protected_ agree from the
  // start.
  stored_.optr = options.user_options;
  LoadOptionBytes();
}

// One template serves both constness cases, because the return type follows the set passed in.
// Offsets that are not option registers give nullptr.
template <class Set>
auto Stm32L4FlashController::OptionRegister(Set& set, uint32_t offset) -> decltype(&set.optr) {
  switch (offset) {
    case kOptr:
      return &set.optr;
    case kPcrop1sr:
      return &set.pcrop1[0];
    case kPcrop1er:
      return &set.pcrop1[1];
    case kWrp1ar:
      return &set.wrp1[0];
    case kWrp1br:
      return &set.wrp1[1];
    case kPcrop2sr:
      return &set.pcrop2[0];
    case kPcrop2er:
      return &set.pcrop2[1];
    case kWrp2ar:
      return &set.wrp2[0];
    case kWrp2br:
      return &set.wrp2[1];
    default:
      return nullptr;
  }
}

uint32_t Stm32L4FlashController::ReadRegister(uint32_t offset) const {
  switch (offset) {
    case kAcr:
      return acr_;
    case kSr:
      // BSY is not stored: it reflects a running timer or a forced stuck-busy state.
      return sr_ | (timer_.Busy() || stuck_busy_ ? kSrBsy : 0);
    case kCr:
      return cr_ | (lock_.Locked() ? kCrLock : 0) | (option_lock_.Locked() ? kCrOptlock : 0);
    case kEccr:
      return eccr_;
    default: {
      const uint32_t* reg = OptionRegister(registers_, offset);
      return reg != nullptr ? *reg : 0;  // the key registers are write-only
    }
  }
}

// Only the KEYR and OPTKEYR paths can return false, by passing on the lock's WriteKey result.
// Every other write is accepted.
bool Stm32L4FlashController::WriteRegister(uint32_t offset, LaneWrite write) {
  switch (offset) {
    case kAcr:
      acr_ = write.Merge(acr_) & kAcrWritable;
      return true;
    case kPdkeyr:
      return true;  // power-down keys: the flash never sleeps here
    case kKeyr:
      return lock_.WriteKey(KeyValue(write));
    case kOptkeyr:
      // While FLASH_CR is locked, option keys are accepted but ignored, so the option lock opens
      // only after the main one.
      if (lock_.Locked()) return true;
      return option_lock_.WriteKey(KeyValue(write));
    case kSr:
      // Only the written lanes take part, through the mask, so a byte write clears bits in its own
      // byte only.
      sr_ &= ~(write.value & write.mask & kSrClearable);
      return true;
    case kCr:
      WriteControl(write);
      return true;
    case kEccr:
      eccr_ &= ~(write.value & write.mask & 0xC0000000u);  // ECCD and ECCC clear on 1
      return true;
    default: {
      uint32_t* reg = OptionRegister(registers_, offset);
      // While the option lock is closed, writes to option registers are dropped without an error.
      if (reg != nullptr && !option_lock_.Locked()) *reg = write.Merge(*reg);
      return true;
    }
  }
}

// The starts are decided before the lock bits act. A single write of STRT and LOCK therefore still
// starts the erase, and the reload comes last because RequestReset may reset this object.
void Stm32L4FlashController::WriteControl(LaneWrite write) {
  if (lock_.Locked()) return;
  // Merging with the readback keeps the lanes that a narrow write leaves untouched.
  const uint32_t written = write.Merge(ReadRegister(kCr));
  // Only a 0 to 1 change starts anything. Writing STRT again while an erase runs does not start
  // another.
  const bool start = (written & kCrStrt) != 0 && (cr_ & kCrStrt) == 0;
  const bool option_start =
      (written & kCrOptstrt) != 0 && (cr_ & kCrOptstrt) == 0 && !option_lock_.Locked();
  const bool reload = (written & kCrOblLaunch) != 0 && !option_lock_.Locked();
  // Software can neither clear STRT or OPTSTRT nor set them without a start. They stay until
  // Advance finishes the operation.
  cr_ = (written & kCrStored) | (cr_ & kCrHardwareCleared);
  if (start) {
    cr_ |= kCrStrt;
    StartErase();
  }
  if (option_start) {
    StoreOptionBytes();
    cr_ |= kCrOptstrt;
    timer_.Start(options_.timing.option_program);
  }
  if ((written & kCrOptlock) != 0) option_lock_.Lock();
  // Locking FLASH_CR closes the option lock as well.
  if ((written & kCrLock) != 0) {
    lock_.Lock();
    option_lock_.Lock();
  }
  if (reload) {
    // Loading the option bytes resets the chip; the handler may reset this object too.
    LoadOptionBytes();
    RequestReset();
  }
}

void Stm32L4FlashController::RaiseError(uint32_t error_bits) {
  sr_ |= error_bits;
  // OPERR reports an unsuccessful operation only while error interrupts are enabled.
  if ((cr_ & kCrErrie) != 0) sr_ |= kSrOperr;
}

void Stm32L4FlashController::StartErase() {
  // SR bits left over from an earlier programming step that were never cleared refuse the erase
  // with PGSERR.
  if ((sr_ & kSrProgrammingErrors) != 0) {
    cr_ &= ~kCrStrt;
    RaiseError(kSrPgserr);
    return;
  }
  // PER wins over MER1 and MER2. For example, BKER with page 5 erases the page at BankSize() + 5 *
  // kPageSize.
  if ((cr_ & kCrPer) != 0) {
    const unsigned bank = (cr_ & kCrBker) != 0 ? 1 : 0;
    const uint32_t page_in_bank = (cr_ & kCrPnbMask) >> kCrPnbShift;
    const uint32_t offset = bank * BankSize() + page_in_bank * kPageSize;
    if (page_in_bank >= BankSize() / kPageSize) {
      cr_ &= ~kCrStrt;
      RaiseError(kSrPgserr);
      return;
    }
    if (read_protected_ || PageWriteProtected(offset / kPageSize)) {
      cr_ &= ~kCrStrt;
      RaiseError(kSrWrperr);
      return;
    }
    EraseSectorCells(offset, kPageSize);
    timer_.Start(options_.timing.page_erase);
    return;
  }
  const bool bank1 = (cr_ & kCrMer1) != 0;
  const bool bank2 = (cr_ & kCrMer2) != 0;
  // A start with no erase selected simply drops STRT, with no error and no busy time.
  if (!bank1 && !bank2) {
    cr_ &= ~kCrStrt;
    return;
  }
  // A bank erase is refused if any WRP area of a chosen bank is enabled, whichever pages it
  // covers.
  if (read_protected_ || (bank1 && BankWriteProtected(0)) || (bank2 && BankWriteProtected(1))) {
    cr_ &= ~kCrStrt;
    RaiseError(kSrWrperr);
    return;
  }
  if (bank1 && bank2) {
    EraseMassCells(0, FlashSize());
  } else {
    EraseMassCells(bank1 ? 0 : BankSize(), BankSize());
  }
  timer_.Start(options_.timing.mass_erase);
}

// The result is always true. Errors show up in SR rather than as bus faults, and each error path
// drops a half-collected double-word.
bool Stm32L4FlashController::ArrayWrite(uint32_t offset, unsigned size, uint32_t value) {
  // A PG bit left set when FLASH_CR was locked opens no programming sequence.
  if ((cr_ & (kCrPg | kCrFstpg)) == 0 || lock_.Locked()) {
    first_word_pending_ = false;
    RaiseError(kSrPgserr);
    return true;
  }
  // Only whole 32-bit writes program. Byte or halfword writes raise SIZERR.
  if (size != 4) {
    first_word_pending_ = false;
    RaiseError(kSrSizerr);
    return true;
  }
  if ((sr_ & kSrProgrammingErrors) != 0) {
    first_word_pending_ = false;
    RaiseError(kSrPgserr);
    return true;
  }
  if (!first_word_pending_) {
    // The first word opens a double-word and must sit at its start.
    if ((offset & 7u) != 0) {
      RaiseError(kSrPgaerr);
      return true;
    }
    first_word_pending_ = true;
    first_word_offset_ = offset;
    first_word_ = value;
    return true;
  }
  first_word_pending_ = false;
  // After a first word at 0x10 the second must go to 0x14. A write to 0x18 raises PGAERR and drops
  // both words.
  if (offset != first_word_offset_ + 4) {
    RaiseError(kSrPgaerr);
    return true;
  }
  ProgramDoubleWord(first_word_offset_, first_word_, value);
  return true;
}

void Stm32L4FlashController::ProgramDoubleWord(uint32_t offset, uint32_t low, uint32_t high) {
  // An injected failure wins over every other check and leaves the cells unchanged.
  if (ConsumeInjectedProgramError()) {
    RaiseError(kSrProgerr);
    return;
  }
  if (read_protected_ || PageWriteProtected(offset / kPageSize)) {
    RaiseError(kSrWrperr);
    return;
  }
  // Only an erased double-word is programmed; writing all zeros is the one exception.
  if (!IsErased(offset, 8) && (low | high) != 0) {
    RaiseError(kSrProgerr);
    return;
  }
  // The low word fills the first four bytes and the high word the next four, each in host byte
  // order.
  uint8_t bytes[8];
  std::memcpy(bytes, &low, 4);
  std::memcpy(bytes + 4, &high, 4);
  ProgramCells(offset, bytes, 8);
  timer_.Start(options_.timing.double_word_program);
}

void Stm32L4FlashController::Advance(std::chrono::nanoseconds elapsed) {
  // A stuck controller never finishes, so BSY stays up and time is not used up.
  if (stuck_busy_) return;
  if (timer_.Advance(elapsed)) {
    cr_ &= ~kCrHardwareCleared;
    // EOP reports a finished operation only while its interrupt is enabled.
    if ((cr_ & kCrEopie) != 0) sr_ |= kSrEop;
  }
}

// Option registers, stored options, read protection, ECCR and the stuck-busy state all survive a
// reset. Only the locks, the timer, ACR, SR, CR and a pending first word return to their reset
// state.
void Stm32L4FlashController::Reset() {
  lock_.Reset();
  option_lock_.Reset();
  timer_.Cancel();
  acr_ = kAcrReset;
  sr_ = 0;
  cr_ = 0;
  first_word_pending_ = false;
}

// page counts across both banks. With 256 pages per bank, page 260 is page 4 of bank 2 and is
// checked against WRP2.
bool Stm32L4FlashController::PageWriteProtected(uint32_t page) const {
  const uint32_t pages_per_bank = BankSize() / kPageSize;
  const auto& areas = page < pages_per_bank ? registers_.wrp1 : registers_.wrp2;
  const uint32_t page_in_bank = page % pages_per_bank;
  return AreaCovers(areas[0], page_in_bank) || AreaCovers(areas[1], page_in_bank);
}

bool Stm32L4FlashController::BankWriteProtected(unsigned bank) const {
  const auto& areas = bank == 0 ? registers_.wrp1 : registers_.wrp2;
  return AreaEnabled(areas[0]) || AreaEnabled(areas[1]);
}

void Stm32L4FlashController::StoreOptionBytes() { stored_ = registers_; }

// This recomputes read protection from the loaded OPTR, so an RDP change takes effect only once
// the options are loaded.
void Stm32L4FlashController::LoadOptionBytes() {
  registers_ = stored_;
  read_protected_ = (registers_.optr & kOptrRdpMask) != kOptrRdpLevel0;
}

void Stm32L4FlashController::ForceErrorFlags(uint32_t status_bits) {
  sr_ |= status_bits & kSrClearable;
}

// Setting both sets means a later option reload keeps this value.
void Stm32L4FlashController::SetUserOptions(uint32_t optr) {
  stored_.optr = optr;
  registers_.optr = optr;
  read_protected_ = (optr & kOptrRdpMask) != kOptrRdpLevel0;
}

void Stm32L4FlashController::SetReadProtected(bool protect) {
  // Any RDP byte but 0xAA (level 0) and 0xCC (level 2) is level 1.
  const uint32_t level = protect ? 0xBB : kOptrRdpLevel0;
  SetUserOptions((registers_.optr & ~kOptrRdpMask) | level);
}

void Stm32L4FlashController::SetWriteProtectionArea(unsigned bank, unsigned area, uint32_t first,
                                                    uint32_t last) {
  if (bank > 1) throw ArgumentOutOfRangeError("bank", "0 or 1");
  if (area > 1) throw ArgumentOutOfRangeError("area", "0 (A) or 1 (B)");
  // Both sets are written, so the area also survives LoadOptionBytes.
  const uint32_t value = EncodeWrp(first, last);
  (bank == 0 ? registers_.wrp1 : registers_.wrp2)[area] = value;
  (bank == 0 ? stored_.wrp1 : stored_.wrp2)[area] = value;
}

void Stm32L4FlashController::SetWriteProtected(uint32_t address, bool protect) {
  const int64_t offset = ArrayOffset(address, 1);
  if (offset < 0) throw ArgumentOutOfRangeError("address", "outside the flash array");
  const uint32_t pages_per_bank = BankSize() / kPageSize;
  const uint32_t page = static_cast<uint32_t>(offset) / kPageSize;
  const unsigned bank = page < pages_per_bank ? 0 : 1;
  const uint32_t page_in_bank = page % pages_per_bank;
  const auto& areas = bank == 0 ? registers_.wrp1 : registers_.wrp2;
  // Releasing a page disables every area that covers it, and with it any other pages those areas
  // held.
  if (!protect) {
    for (unsigned area = 0; area < 2; ++area) {
      if (AreaCovers(areas[area], page_in_bank)) SetWriteProtectionArea(bank, area, 0xFF, 0);
    }
    return;
  }
  // An already covered page changes nothing. Otherwise the first disabled area is used for that
  // page alone.
  if (AreaCovers(areas[0], page_in_bank) || AreaCovers(areas[1], page_in_bank)) return;
  for (unsigned area = 0; area < 2; ++area) {
    if (!AreaEnabled(areas[area])) {
      SetWriteProtectionArea(bank, area, page_in_bank, page_in_bank);
      return;
    }
  }
  throw InvalidOperationError("Both write-protection areas of the bank are in use");
}

std::chrono::nanoseconds Stm32L4FlashController::BusyRemaining() const {
  // max() stands for never finishing while the controller is stuck busy.
  if (stuck_busy_) return std::chrono::nanoseconds::max();
  return timer_.Remaining();
}

}  // namespace ostrella::sim
