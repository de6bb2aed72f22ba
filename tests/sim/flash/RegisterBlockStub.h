#pragma once

#include <cstdint>
#include <vector>

#include "tests/sim/Peripheral.h"

namespace ostrella::sim {

// A block of plain read/write registers standing in for a peripheral that flash algorithms
// only configure (a clock enable, a power setting): every word reads back what was written
// and returns to zero at reset.
class RegisterBlockStub final : public Peripheral {
 public:
  RegisterBlockStub(uint32_t base, uint32_t size);

  uint32_t Base() const override { return base_; }
  uint32_t Size() const override { return static_cast<uint32_t>(words_.size() * 4); }
  bool Read(uint32_t offset, unsigned size, uint32_t& value) override;
  bool Write(uint32_t offset, unsigned size, uint32_t value) override;
  void Reset() override;

  uint32_t Word(uint32_t offset) const;

 private:
  uint32_t base_;
  std::vector<uint32_t> words_;
};

}  // namespace ostrella::sim
