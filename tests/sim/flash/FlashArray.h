#pragma once

#include <cstdint>
#include <memory>

#include "tests/sim/Peripheral.h"
#include "tests/sim/flash/FlashController.h"

namespace ostrella::sim {

// The main flash array on the bus, at its own address or at a boot alias (the STM32F1 and
// STM32L4 mirror the boot flash at 0x00000000, where the core fetches its reset vector).
// Reads come from the controller's cells; writes go to the controller, which programs only
// under its rules. Reads during an operation stall on the real bus; here they do not.
class FlashArray final : public Peripheral {
 public:
  explicit FlashArray(std::shared_ptr<FlashController> controller);
  FlashArray(std::shared_ptr<FlashController> controller, uint32_t alias_base);

  uint32_t Base() const override { return base_; }
  uint32_t Size() const override { return size_; }
  bool Read(uint32_t offset, unsigned size, uint32_t& value) override {
    return controller_->ArrayRead(offset, size, value);
  }
  bool Write(uint32_t offset, unsigned size, uint32_t value) override;

 private:
  std::shared_ptr<FlashController> controller_;
  uint32_t base_;
  uint32_t size_;
};

}  // namespace ostrella::sim
