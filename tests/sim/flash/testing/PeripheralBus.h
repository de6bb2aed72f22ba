#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/Peripheral.h"

namespace ostrella::sim::test {

// The smallest bus for tests of the flash models: finds the peripheral holding an address and
// hands it the access with the offset, as the chip's bus does.
class PeripheralBus {
 public:
  explicit PeripheralBus(std::vector<std::shared_ptr<Peripheral>> peripherals)
      : peripherals_(std::move(peripherals)) {}

  Peripheral* Find(uint32_t address) const {
    for (const auto& p : peripherals_) {
      if (address >= p->Base() && address - p->Base() < p->Size()) return p.get();
    }
    return nullptr;
  }

  // False: a bus error, or nothing mapped there.
  bool Read(uint32_t address, unsigned size, uint32_t& value) const {
    Peripheral* p = Find(address);
    return p != nullptr && p->Read(address - p->Base(), size, value);
  }
  bool Write(uint32_t address, unsigned size, uint32_t value) const {
    Peripheral* p = Find(address);
    return p != nullptr && p->Write(address - p->Base(), size, value);
  }

  uint32_t Read32(uint32_t address) const {
    uint32_t value = 0;
    EXPECT_TRUE(Read(address, 4, value)) << "bus error reading 0x" << std::hex << address;
    return value;
  }
  void Write32(uint32_t address, uint32_t value) const {
    EXPECT_TRUE(Write(address, 4, value)) << "bus error writing 0x" << std::hex << address;
  }
  void Write16(uint32_t address, uint32_t value) const {
    EXPECT_TRUE(Write(address, 2, value)) << "bus error writing 0x" << std::hex << address;
  }

  void Advance(std::chrono::nanoseconds elapsed) const {
    for (const auto& p : peripherals_) p->Advance(elapsed);
  }
  void Reset() const {
    for (const auto& p : peripherals_) p->Reset();
  }

 private:
  std::vector<std::shared_ptr<Peripheral>> peripherals_;
};

}  // namespace ostrella::sim::test
