#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tests/sim/Peripheral.h"

namespace ostrella::sim {

// The simulated chip's system bus: RAM regions, memory-mapped peripherals and alias windows
// (a boot alias at address 0, SRAM2 seen twice). The debugger's MEM-AP and the core both go
// through it; the core sees RAM directly, so writes made here are tracked for the core's code
// cache.
class MemoryBus {
 public:
  struct RamRegion {
    uint32_t base;
    uint32_t size;
    uint8_t* data;
  };

  // RAM bases and sizes are 4 KiB multiples so that the core can map them as they are.
  std::span<uint8_t> AddRam(uint32_t base, uint32_t size);
  // The RAM region at `original_base` appears a second time at `base`.
  void AddRamAlias(uint32_t base, uint32_t original_base);
  // Accesses to [base, base + size) go to target_base + (address - base).
  void AddAlias(uint32_t base, uint32_t size, uint32_t target_base);
  void Map(std::shared_ptr<Peripheral> peripheral);

  // `address` is aligned to `size` (1, 2 or 4); false is a bus error and changes nothing.
  bool Read(uint32_t address, unsigned size, uint32_t& value);
  bool Write(uint32_t address, unsigned size, uint32_t value);

  // The RAM bytes at [address, address + length) when they lie in one region, else empty.
  std::span<uint8_t> Ram(uint32_t address, uint32_t length);

  const std::vector<RamRegion>& RamRegions() const { return ram_; }
  // 4 KiB-aligned [begin, end) ranges that hold peripherals or alias windows: what the core maps
  // as I/O.
  std::vector<std::pair<uint64_t, uint64_t>> IoRanges() const;

  // The index of the peripheral that decodes `address` (after aliases), or -1.
  int PeripheralIndex(uint32_t address) const;
  Peripheral& PeripheralAt(int index) { return *peripherals_[static_cast<size_t>(index)].device; }
  // Reads or writes one peripheral by index, the address already resolved.
  bool ReadPeripheral(int index, uint32_t address, unsigned size, uint32_t& value);
  bool WritePeripheral(int index, uint32_t address, unsigned size, uint32_t value);
  // Aliases resolved; addresses outside every alias come back unchanged.
  uint32_t ResolveAlias(uint32_t address) const;

  // Time for every peripheral. AdvanceOne lets one peripheral run ahead (a core spinning on
  // its status); the next AdvanceAll gives it only what it has not had yet.
  void AdvanceAll(std::chrono::nanoseconds elapsed);
  void AdvanceOne(int index, std::chrono::nanoseconds elapsed);
  void ResetPeripherals();

  // RAM written through the bus since the last call (code the core may have cached): one span
  // for each region written to, as offsets into that region's bytes.
  struct WrittenRam {
    const uint8_t* data;  // the region's bytes, shared by its aliases
    uint32_t begin;
    uint32_t end;
  };
  std::vector<WrittenRam> TakeWrittenRam();

 private:
  struct Mapped {
    uint32_t base;
    uint32_t size;
    std::shared_ptr<Peripheral> device;
    int64_t ahead_ns = 0;
  };
  struct Alias {
    uint32_t base;
    uint32_t size;
    uint32_t target;
  };

  struct WrittenSpan {
    bool any = false;
    uint32_t begin = 0;
    uint32_t end = 0;
  };

  RamRegion* FindRam(uint32_t address, uint32_t length);
  void NoteRamWrite(const RamRegion& ram, uint32_t address, uint32_t length);

  std::vector<std::unique_ptr<uint8_t[]>> storage_;
  std::vector<RamRegion> ram_;
  std::vector<Mapped> peripherals_;
  std::vector<Alias> aliases_;
  size_t last_ram_ = 0;
  mutable size_t last_peripheral_ = 0;
  // Kept apart for each region: one span over two regions would leave the second one's code
  // cached when the first lies lower.
  std::vector<WrittenSpan> written_;
  bool any_written_ = false;
};

}  // namespace ostrella::sim
