#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tests/sim/Peripheral.h"
#include "tests/sim/flash/RegisterLanes.h"

namespace ostrella::sim {

struct FlashCounters {
  uint64_t programs = 0;  // half-words, double-words or flash words written to the cells
  uint64_t bytes_programmed = 0;
  uint64_t sector_erases = 0;  // page or sector erases
  uint64_t mass_erases = 0;    // mass or bank erases
};

// The register block of a flash memory interface, which also owns the cells of its main flash
// array: the array on the bus (FlashArray) reads the cells directly and hands every write to
// the controller, so the cells change only under the controller's rules. Besides the bus side
// it offers the test side: direct access to the cells, counters and fault injection.
class FlashController : public Peripheral {
 public:
  FlashController(uint32_t register_base, uint32_t register_size, uint32_t flash_base,
                  uint32_t flash_size);

  uint32_t Base() const override { return register_base_; }
  uint32_t Size() const override { return register_size_; }
  // The bus side of the register block: an access inside it reaches the 32-bit register that
  // holds it through its byte lanes; one outside it is a bus error.
  bool Read(uint32_t offset, unsigned size, uint32_t& value) final;
  bool Write(uint32_t offset, unsigned size, uint32_t value) final;

  // The main array as the bus sees it; offsets are relative to FlashBase().
  bool ArrayRead(uint32_t offset, unsigned size, uint32_t& value) const;
  virtual bool ArrayWrite(uint32_t offset, unsigned size, uint32_t value) = 0;

  uint32_t FlashBase() const { return flash_base_; }
  uint32_t FlashSize() const { return static_cast<uint32_t>(cells_.size()); }

  // Test access to the cells, past the controller's rules and protections.
  std::vector<uint8_t> ReadFlash(uint32_t address, size_t length) const;
  void WriteFlash(uint32_t address, std::span<const uint8_t> bytes);
  void EraseFlash();
  const FlashCounters& Counters() const { return counters_; }

  // Fault injection. A stuck controller reports busy and finishes nothing until released.
  void SetStuckBusy(bool stuck) { stuck_busy_ = stuck; }
  bool StuckBusy() const { return stuck_busy_; }
  // The next `count` program operations fail with the family's programming error and leave
  // the cells unchanged.
  void InjectProgramErrors(unsigned count) { injected_program_errors_ = count; }
  // Sets status-register bits as if the hardware had raised them (bank 1 on dual-bank parts).
  virtual void ForceErrorFlags(uint32_t status_bits) = 0;
  // Read protection level 1 as a debugger sees it, set through the option bytes.
  virtual void SetReadProtected(bool protect) = 0;
  // Write-protects (or releases) the protection unit holding `address` through the option
  // bytes: a page group, a page or a sector, as the family defines it.
  virtual void SetWriteProtected(uint32_t address, bool protect) = 0;
  bool ReadProtected() const { return read_protected_; }

  // Time until every operation in progress has finished: zero when idle, max() when stuck.
  virtual std::chrono::nanoseconds BusyRemaining() const = 0;
  // Whether the option bytes start the independent watchdog by hardware at reset.
  virtual bool HardwareWatchdogSelected() const = 0;
  // Called when the controller asks for a system reset (an option byte reload). Without a
  // handler the controller only reloads its own state.
  void SetResetRequestHandler(std::function<void()> handler) {
    reset_request_ = std::move(handler);
  }

 protected:
  // The family's registers, by word-aligned offset: the value a read sees, and a write through
  // its lanes (false: a bus error).
  virtual uint32_t ReadRegister(uint32_t offset) const = 0;
  virtual bool WriteRegister(uint32_t offset, LaneWrite write) = 0;

  // Offset of `address` in the array, or -1 when `length` bytes from it do not fit.
  int64_t ArrayOffset(uint32_t address, size_t length) const;
  bool IsErased(uint32_t offset, uint32_t length) const;
  const uint8_t* Cells(uint32_t offset) const { return cells_.data() + offset; }
  // Writes cells as a program operation: counted, no rules checked.
  void ProgramCells(uint32_t offset, const uint8_t* data, uint32_t length);
  // Programs by clearing bits only, as NOR cells do when written without an erase.
  void ProgramCellsAnd(uint32_t offset, const uint8_t* data, uint32_t length);
  void EraseSectorCells(uint32_t offset, uint32_t length);
  void EraseMassCells(uint32_t offset, uint32_t length);
  bool ConsumeInjectedProgramError();
  void RequestReset();

  bool read_protected_ = false;
  bool stuck_busy_ = false;

 private:
  uint32_t register_base_;
  uint32_t register_size_;
  uint32_t flash_base_;
  std::vector<uint8_t> cells_;
  FlashCounters counters_;
  unsigned injected_program_errors_ = 0;
  std::function<void()> reset_request_;
};

}  // namespace ostrella::sim
