/*
 * Puts the controller's flash cells on the bus at the controller's flash base or at a given alias,
 * sized from the controller; writes that fit inside the array go to the controller's ArrayWrite.
 */
#include "tests/sim/flash/FlashArray.h"

#include <utility>

#include "core/Utils/Exceptions.h"

namespace ostrella::sim {

FlashArray::FlashArray(std::shared_ptr<FlashController> controller)
    : FlashArray(controller, controller ? controller->FlashBase() : 0) {}

FlashArray::FlashArray(std::shared_ptr<FlashController> controller, uint32_t alias_base)
    : controller_(std::move(controller)), base_(alias_base), size_(0) {
  if (!controller_) throw ArgumentNullError("controller");
  size_ = controller_->FlashSize();
}

bool FlashArray::Write(uint32_t offset, unsigned size, uint32_t value) {
  // Written as a subtraction to avoid overflow: with size_ 0x1000, offset 0xFFE and size 4, 0x1000
  // - 0xFFE = 2 < 4, so the write is refused.
  if (offset > size_ || size_ - offset < size) return false;
  return controller_->ArrayWrite(offset, size, value);
}

}  // namespace ostrella::sim
