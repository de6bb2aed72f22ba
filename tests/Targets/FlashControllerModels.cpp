/*
 * Models the STM32F1 and STM32L4 flash controllers at the bus level, so the emulated algorithms
 * talk to them through memory-mapped reads and writes. Each model's BusWindow callbacks send array
 * reads to FlashCells::Get and array writes to Program, and register accesses go to ReadRegister
 * and WriteRegister. The register handlers cover key unlocking, write-1-to-clear status bits, and
 * control writes that start erases. Every operation sets BSY, which clears only after a set number
 * of SR reads, so algorithms have to poll before the next step. The L4 model also counts down an
 * independent watchdog from emulated elapsed time and answers the DBGMCU ID read.
 */
#include "tests/Targets/FlashControllerModels.h"

#include <algorithm>

namespace ostrella::testing {

namespace {
// KEYR must receive these two values in this order to unlock either model.
constexpr uint32_t kKey1 = 0x45670123;
constexpr uint32_t kKey2 = 0xCDEF89AB;
}  // namespace

// The argument is a page index, not an address. The fill covers page * page_size up to the next
// page, unchecked, so the index must be below bytes.size() / page_size.
void FlashCells::ErasePage(uint32_t page) {
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(page * page_size), page_size, 0xFF);
}

// This assembles size bytes in little-endian order; bytes {0x34, 0x12} with size 2 give 0x1234.
// size must be at most 4, and offset + size must stay inside the array.
uint32_t FlashCells::Get(uint32_t offset, unsigned size) const {
  uint32_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

// ---- STM32F1 -------------------------------------------------------------------------------

namespace f1 {
// These are offsets inside the 0x400-byte register window at kRegisterBase.
constexpr uint32_t KEYR = 0x04, SR = 0x0C, CR = 0x10, AR = 0x14;
constexpr uint32_t BSY = 1u << 0, PGERR = 1u << 2, WRPRTERR = 1u << 4, EOP = 1u << 5;
constexpr uint32_t PG = 1u << 0, PER = 1u << 1, MER = 1u << 2, STRT = 1u << 6, LOCK = 1u << 7;
}  // namespace f1

// Every lambda captures this, so the model must stay at one address once built. The tests hold it
// through unique_ptr. The register callbacks ignore the access width, while the array read
// callback honours it.
F1FlashModel::F1FlashModel(uint32_t size, uint32_t page_size)
    : cells(size, page_size),
      array_(
          kFlashBase, size,
          [this](uint32_t offset, unsigned n, uint32_t& value) {
            value = cells.Get(offset, n);
            return true;
          },
          [this](uint32_t offset, unsigned n, uint32_t value) {
            return Program(offset, n, value);
          }),
      registers_(
          kRegisterBase, 0x400,
          [this](uint32_t offset, unsigned, uint32_t& value) {
            return ReadRegister(offset, value);
          },
          [this](uint32_t offset, unsigned, uint32_t value) {
            return WriteRegister(offset, value);
          }) {}

// Each SR read counts busy_reads_ down, so the first two polls still see BSY and the third clears
// it.
void F1FlashModel::StartBusy() {
  sr |= f1::BSY;
  busy_reads_ = 3;
}

bool F1FlashModel::ReadRegister(uint32_t offset, uint32_t& value) {
  switch (offset) {
    case f1::SR:
      // The F1 model sets EOP as BSY clears, so the algorithm finds EOP set after every operation.
      if ((sr & f1::BSY) && --busy_reads_ <= 0) sr = (sr & ~f1::BSY) | f1::EOP;
      value = sr;
      return true;
    case f1::CR:
      value = cr | (locked ? f1::LOCK : 0);
      return true;
    case f1::AR:
      value = ar_;
      return true;
    default:
      value = 0;
      return true;
  }
}

bool F1FlashModel::WriteRegister(uint32_t offset, uint32_t value) {
  switch (offset) {
    case f1::KEYR:
      // A rejected write returns false to the bus. Any wrong value resets the two-step sequence,
      // but unlike the L4 model it leaves the controller able to take the keys again.
      if (!locked) return false;  // a key to an unlocked controller is a wrong sequence
      if (key_stage_ == 0 && value == kKey1) {
        key_stage_ = 1;
        return true;
      }
      if (key_stage_ == 1 && value == kKey2) {
        key_stage_ = 0;
        locked = false;
        return true;
      }
      key_stage_ = 0;
      return false;
    case f1::SR:
      // This is write-1-to-clear for the three flags only. BSY cannot be cleared by writing.
      sr &= ~(value & (f1::PGERR | f1::WRPRTERR | f1::EOP));
      return true;
    case f1::CR: {
      // A write while locked or busy is accepted on the bus but changes nothing, so a missing
      // unlock or missing wait shows up only as unchanged flash.
      if (locked || (sr & f1::BSY)) return true;  // ignored
      if (value & f1::LOCK) locked = true;
      // STRT and LOCK are not stored; LOCK reads back from locked. PG, PER and MER therefore stay
      // set until the algorithm writes CR again.
      cr = value & (f1::PG | f1::PER | f1::MER);
      if (!(value & f1::STRT)) return true;
      // MER takes precedence over PER. A mass erase is refused with WRPRTERR if any page at all is
      // protected, and BSY still starts in both outcomes.
      if (cr & f1::MER) {
        if (!cells.protected_pages.empty()) {
          sr |= f1::WRPRTERR;
        } else {
          std::fill(cells.bytes.begin(), cells.bytes.end(), 0xFF);
        }
        StartBusy();
      } else if (cr & f1::PER) {
        // The subtraction wraps for addresses below flash, so 0x07FFF800 becomes 0xFFFFF800 and
        // fails the size test. An address out of range erases nothing and raises no flag.
        const uint32_t offset_in_flash = ar_ - kFlashBase;
        if (offset_in_flash < cells.bytes.size()) {
          if (cells.Protected(offset_in_flash)) {
            sr |= f1::WRPRTERR;
          } else {
            cells.ErasePage(offset_in_flash / cells.page_size);
          }
        }
        StartBusy();
      }
      return true;
    }
    case f1::AR:
      ar_ = value;
      return true;
    default:
      return true;
  }
}

bool F1FlashModel::Program(uint32_t offset, unsigned size, uint32_t value) {
  // Only half-word writes are accepted, with PG set, the controller unlocked and not busy.
  // Anything else is refused on the bus.
  if (!(cr & f1::PG) || locked || size != 2) return false;
  if (sr & f1::BSY) return false;
  if (cells.Protected(offset)) {
    sr |= f1::WRPRTERR;
  } else if (cells.Get(offset, 2) != 0xFFFF && value != 0) {
    sr |= f1::PGERR;
  } else {
    cells.bytes[offset] = static_cast<uint8_t>(value);
    cells.bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
  }
  // BSY starts even after an error, so the flag is visible only once polling ends.
  StartBusy();
  return true;
}

// ---- STM32L4 -------------------------------------------------------------------------------

namespace l4 {
constexpr uint32_t ACR = 0x00, KEYR = 0x08, SR = 0x10, CR = 0x14, OPTR = 0x20;
constexpr uint32_t EOP = 1u << 0, PROGERR = 1u << 3, WRPERR = 1u << 4, PGAERR = 1u << 5,
                   SIZERR = 1u << 6, PGSERR = 1u << 7, BSY = 1u << 16, ERRORS = 0xC3FA;
constexpr uint32_t PG = 1u << 0, PER = 1u << 1, MER1 = 1u << 2, BKER = 1u << 11, MER2 = 1u << 15,
                   STRT = 1u << 16, LOCK = 1u << 31;
// Each bank is 0x80000 bytes, or 256 pages of 2048 bytes. Bank 2 starts at page 256, at address
// 0x08080000.
constexpr uint32_t kBankSize = 0x80000;
}  // namespace l4

// hardware_watchdog picks one of two OPTR values and sets whether the watchdog runs from the
// start. The IWDG window decodes the key register at 0x00, PR at 0x04 and RLR at 0x08. Its advance
// callback feeds emulated time to Tick.
L4FlashModel::L4FlashModel(bool hardware_watchdog)
    : cells(0x100000, 2048),
      optr(hardware_watchdog ? 0xFFEEF8AA : 0xFFEFF8AA),
      iwdg_running(hardware_watchdog),
      array_(
          kFlashBase, 0x100000,
          [this](uint32_t offset, unsigned n, uint32_t& value) {
            value = cells.Get(offset, n);
            return true;
          },
          [this](uint32_t offset, unsigned n, uint32_t value) {
            return Program(offset, n, value);
          }),
      registers_(
          kRegisterBase, 0x400,
          [this](uint32_t offset, unsigned, uint32_t& value) {
            return ReadRegister(offset, value);
          },
          [this](uint32_t offset, unsigned, uint32_t value) {
            return WriteRegister(offset, value);
          }),
      iwdg_(
          kIwdgBase, 0x400,
          [this](uint32_t offset, unsigned, uint32_t& value) {
            value = offset == 0x04 ? iwdg_pr : offset == 0x08 ? iwdg_rlr : 0;
            return true;
          },
          [this](uint32_t offset, unsigned, uint32_t value) {
            // In the key register, 0xAAAA reloads the counter from RLR and counts a refresh,
            // 0x5555 opens PR and RLR to writes, and 0xCCCC starts the watchdog. PR and RLR writes
            // before 0x5555 are dropped.
            if (offset == 0x00) {
              if (value == 0xAAAA) {
                ++iwdg_refreshes;
                iwdg_counter_ = iwdg_rlr;
              }
              if (value == 0x5555) iwdg_access_ = true;
              if (value == 0xCCCC) iwdg_running = true;
            } else if (offset == 0x04 && iwdg_access_) {
              // PR keeps 3 bits and RLR keeps 12, so RLR can hold at most 0xFFF.
              iwdg_pr = value & 7;
            } else if (offset == 0x08 && iwdg_access_) {
              iwdg_rlr = value & 0xFFF;
            }
            return true;
          },
          [this](std::chrono::nanoseconds elapsed) { Tick(elapsed); }),
      dbgmcu_(
          kDbgmcuBase, 0x400,
          [this](uint32_t offset, unsigned, uint32_t& value) {
            value = offset == 0 ? idcode : 0;
            return true;
          },
          [](uint32_t, unsigned, uint32_t) { return true; }) {}

void L4FlashModel::Tick(std::chrono::nanoseconds elapsed) {
  if (!iwdg_running || iwdg_expired) return;
  // LSI at 32 kHz divided by 4 << PR.
  const double tick_ns = 31250.0 * (4u << iwdg_pr);
  iwdg_counter_ -= static_cast<double>(elapsed.count()) / tick_ns;
  if (iwdg_counter_ <= 0) iwdg_expired = true;
}

void L4FlashModel::StartBusy() {
  sr |= l4::BSY;
  busy_reads_ = 3;
}

bool L4FlashModel::ReadRegister(uint32_t offset, uint32_t& value) {
  switch (offset) {
    case l4::ACR:
      value = acr;
      return true;
    case l4::SR:
      // Unlike the F1 model, the end of busy sets no EOP.
      if ((sr & l4::BSY) && --busy_reads_ <= 0) sr &= ~l4::BSY;
      value = sr;
      return true;
    case l4::CR:
      value = cr | (locked ? l4::LOCK : 0);
      return true;
    case l4::OPTR:
      value = optr;
      return true;
    default:
      value = 0;
      return true;
  }
}

bool L4FlashModel::WriteRegister(uint32_t offset, uint32_t value) {
  switch (offset) {
    case l4::ACR:
      acr = value;
      return true;
    case l4::KEYR:
      // Keys count only while locked and not bus-locked.
      if (locked && !bus_locked) {
        if (key_stage_ == 0 && value == kKey1) {
          key_stage_ = 1;
          return true;
        }
        if (key_stage_ == 1 && value == kKey2) {
          key_stage_ = 0;
          locked = false;
          return true;
        }
      }
      // Any other key write sets locked and bus_locked. That covers a wrong value, a key sent to
      // an unlocked controller, or any key after such a failure. Nothing in the model clears
      // bus_locked again, so later unlocks fail too.
      key_stage_ = 0;
      locked = true;
      bus_locked = true;
      return false;
    case l4::SR:
      // Writing 1s clears error bits and EOP; BSY is outside the mask.
      sr &= ~(value & (l4::ERRORS | l4::EOP));
      return true;
    case l4::CR:
      if (locked || (sr & l4::BSY)) return true;
      if (value & l4::LOCK) locked = true;
      // Every bit except LOCK and STRT is kept, including PNB, BKER and the MER bits. They remain
      // in cr until the algorithm writes CR again, which is why the tests check that cr ends at 0.
      cr = value & ~(l4::LOCK | l4::STRT);
      if (value & l4::STRT) Erase();
      return true;
    default:
      return true;
  }
}

void L4FlashModel::Erase() {
  // Any leftover error flag makes the erase fail with PGSERR, so the algorithm must clear SR
  // before it sets STRT.
  if (sr & l4::ERRORS) {
    sr |= l4::PGSERR;
    return;
  }
  std::vector<uint32_t> pages;
  const uint32_t pages_per_bank = l4::kBankSize / cells.page_size;
  if (cr & l4::MER1) {
    for (uint32_t p = 0; p < pages_per_bank; ++p) pages.push_back(p);
  }
  if (cr & l4::MER2) {
    for (uint32_t p = 0; p < pages_per_bank; ++p) pages.push_back(pages_per_bank + p);
  }
  if (!(cr & (l4::MER1 | l4::MER2)) && (cr & l4::PER)) {
    // PER counts only when neither MER bit is set. The page number sits in CR bits 3 to 10.
    // Erasing 0x08080800 takes BKER set and PNB 1, which gives page 256 + 1 = 257.
    const uint32_t pnb = (cr >> 3) & 0xFF;
    pages.push_back(((cr & l4::BKER) ? pages_per_bank : 0) + pnb);
  }
  if (pages.empty()) {
    sr |= l4::PGSERR;
    return;
  }
  // A single protected page rejects the whole request, before any page is erased.
  for (uint32_t page : pages) {
    if (cells.protected_pages.count(page)) {
      sr |= l4::WRPERR;
      StartBusy();
      return;
    }
  }
  for (uint32_t page : pages) cells.ErasePage(page);
  StartBusy();
  // This replaces the 3 reads set by StartBusy. A mass erase then holds BSY for 5000 SR reads and
  // a page erase for 20.
  busy_reads_ = pages.size() > 1 ? 5000 : 20;
}

bool L4FlashModel::Program(uint32_t offset, unsigned size, uint32_t value) {
  if (locked || !(cr & l4::PG)) return false;
  // A write that is not 32 bits is accepted on the bus but only raises SIZERR; nothing is latched.
  if (size != 4) {
    sr |= l4::SIZERR;
    return true;
  }
  // A double-word arrives as two 32-bit writes. The first must be 8-byte aligned, and no error
  // flag may be pending; otherwise the word is not latched and the flag is set.
  if (!first_word_pending_) {
    if (offset % 8 != 0) {
      sr |= l4::PGAERR;
      return true;
    }
    if (sr & l4::ERRORS) {
      sr |= l4::PGSERR;
      return true;
    }
    first_word_pending_ = true;
    first_word_offset_ = offset;
    first_word_ = value;
    return true;
  }
  first_word_pending_ = false;
  // The second write must land at the first offset + 4. Any other address drops the latched word
  // with PGAERR.
  if (offset != first_word_offset_ + 4) {
    sr |= l4::PGAERR;
    return true;
  }
  // The second word becomes the high half, so the eight bytes are stored in address order, first
  // word first.
  const uint64_t data = uint64_t{value} << 32 | first_word_;
  const uint64_t old = uint64_t{cells.Get(offset, 4)} << 32 | cells.Get(first_word_offset_, 4);
  // Protection is judged by the first word's page. A target that is not all ones accepts only an
  // all-zero double-word; anything else sets PROGERR.
  if (cells.Protected(first_word_offset_)) {
    sr |= l4::WRPERR;
  } else if (old != ~uint64_t{0} && data != 0) {
    sr |= l4::PROGERR;
  } else {
    for (int i = 0; i < 8; ++i) {
      cells.bytes[first_word_offset_ + static_cast<uint32_t>(i)] =
          static_cast<uint8_t>(data >> (8 * i));
    }
  }
  StartBusy();
  return true;
}

}  // namespace ostrella::testing
