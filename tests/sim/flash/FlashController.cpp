/*
 * Base for a family's flash controller, owning both its register block and the cells of the main
 * array, which start erased at 0xFF. Bus register accesses are narrowed to word offsets and handed
 * to the family's ReadRegister and WriteRegister. Array reads copy straight from the cells unless
 * read protection is on. The protected program and erase helpers are how families change the cells
 * under their rules, each one counted in the counters, while ReadFlash, WriteFlash and EraseFlash
 * give tests direct access and count nothing.
 */
#include "tests/sim/flash/FlashController.h"

#include <algorithm>
#include <cstring>

#include "core/Utils/Exceptions.h"

namespace ostrella::sim {

FlashController::FlashController(uint32_t register_base, uint32_t register_size,
                                 uint32_t flash_base, uint32_t flash_size)
    : register_base_(register_base),
      register_size_(register_size),
      flash_base_(flash_base),
      cells_(flash_size, 0xFF) {}

bool FlashController::Read(uint32_t offset, unsigned size, uint32_t& value) {
  if (offset >= register_size_) return false;
  // The access is aligned down to its register word, and the lanes then pick out the bytes at the
  // given offset and size.
  value = FromLanes(ReadRegister(offset & ~3u), offset, size);
  return true;
}

bool FlashController::Write(uint32_t offset, unsigned size, uint32_t value) {
  if (offset >= register_size_) return false;
  return WriteRegister(offset & ~3u, ToLanes(offset, size, value));
}

bool FlashController::ArrayRead(uint32_t offset, unsigned size, uint32_t& value) const {
  // Read protection turns every array read into a bus error, whatever the address.
  if (read_protected_) return false;
  // The subtraction form keeps offset + size from overflowing.
  if (offset > cells_.size() || cells_.size() - offset < size) return false;
  const uint8_t* p = cells_.data() + offset;
  switch (size) {
    case 1:
      value = p[0];
      return true;
    case 2: {
      uint16_t half;
      // memcpy avoids unaligned access; the value takes the host's byte order.
      std::memcpy(&half, p, 2);
      value = half;
      return true;
    }
    case 4:
      std::memcpy(&value, p, 4);
      return true;
    // Sizes other than 1, 2 and 4 are bus errors.
    default:
      return false;
  }
}

int64_t FlashController::ArrayOffset(uint32_t address, size_t length) const {
  if (address < flash_base_) return -1;
  // Kept as 64-bit so the return type can carry -1 as well as any 32-bit offset.
  const uint64_t offset = address - flash_base_;
  if (offset > cells_.size() || cells_.size() - offset < length) return -1;
  return static_cast<int64_t>(offset);
}

std::vector<uint8_t> FlashController::ReadFlash(uint32_t address, size_t length) const {
  const int64_t offset = ArrayOffset(address, length);
  if (offset < 0) throw ArgumentOutOfRangeError("address", "outside the flash array");
  const auto first = cells_.begin() + offset;
  return std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(length));
}

void FlashController::WriteFlash(uint32_t address, std::span<const uint8_t> bytes) {
  const int64_t offset = ArrayOffset(address, bytes.size());
  if (offset < 0) throw ArgumentOutOfRangeError("address", "outside the flash array");
  std::copy(bytes.begin(), bytes.end(), cells_.begin() + offset);
}

void FlashController::EraseFlash() { std::fill(cells_.begin(), cells_.end(), 0xFF); }

bool FlashController::IsErased(uint32_t offset, uint32_t length) const {
  // Callers must keep offset + length inside the cells; there is no bounds check here.
  const uint8_t* p = cells_.data() + offset;
  return std::all_of(p, p + length, [](uint8_t b) { return b == 0xFF; });
}

void FlashController::ProgramCells(uint32_t offset, const uint8_t* data, uint32_t length) {
  std::memcpy(cells_.data() + offset, data, length);
  ++counters_.programs;
  counters_.bytes_programmed += length;
}

void FlashController::ProgramCellsAnd(uint32_t offset, const uint8_t* data, uint32_t length) {
  uint8_t* p = cells_.data() + offset;
  // Bits can only go from 1 to 0: a cell holding 0xF0 written with 0x3C becomes 0x30.
  for (uint32_t i = 0; i < length; ++i) p[i] &= data[i];
  ++counters_.programs;
  counters_.bytes_programmed += length;
}

void FlashController::EraseSectorCells(uint32_t offset, uint32_t length) {
  std::memset(cells_.data() + offset, 0xFF, length);
  // Counts one erase whatever the length.
  ++counters_.sector_erases;
}

void FlashController::EraseMassCells(uint32_t offset, uint32_t length) {
  std::memset(cells_.data() + offset, 0xFF, length);
  ++counters_.mass_erases;
}

bool FlashController::ConsumeInjectedProgramError() {
  // Each call uses up one injected error, so InjectProgramErrors(2) fails exactly the next two
  // program operations that ask.
  if (injected_program_errors_ == 0) return false;
  --injected_program_errors_;
  return true;
}

void FlashController::RequestReset() {
  // A handler lets the chip reset everything; without one only this controller reloads its state.
  if (reset_request_) {
    reset_request_();
  } else {
    Reset();
  }
}
}  // namespace ostrella::sim
