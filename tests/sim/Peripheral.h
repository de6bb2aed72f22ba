#pragma once

#include <chrono>
#include <cstdint>

namespace ostrella::sim {

// A block of memory-mapped registers (or a memory such as flash) on the simulated chip's bus.
// Offsets are relative to the block's base; sizes are 1, 2 or 4 bytes, naturally aligned.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual uint32_t Base() const = 0;
  virtual uint32_t Size() const = 0;
  // False: the access is a bus error (the bus master sees a fault, nothing changes).
  virtual bool Read(uint32_t offset, unsigned size, uint32_t& value) = 0;
  virtual bool Write(uint32_t offset, unsigned size, uint32_t value) = 0;
  // Simulated time passes: busy flags clear, counters count.
  virtual void Advance(std::chrono::nanoseconds elapsed) { (void)elapsed; }
  // A system reset of the chip (not a power-on: flash contents survive).
  virtual void Reset() {}
};

}  // namespace ostrella::sim
