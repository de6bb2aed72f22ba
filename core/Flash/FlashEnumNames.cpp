/*
 * Gives the user-visible name of each flash operation and erase mode; a value that no case names
 * drops out of its switch and comes back as its underlying number, so an out-of-range 7 becomes
 * "7".
 */
#include "core/Flash/FlashEraseModes.h"
#include "core/Flash/FlashOperations.h"

namespace ostrella {

std::string ToString(FlashOperations operation) {
  switch (operation) {
    case FlashOperations::NONE:
      return "NONE";
    case FlashOperations::ERASE:
      return "ERASE";
    case FlashOperations::PROGRAM:
      return "PROGRAM";
    case FlashOperations::VERIFY:
      return "VERIFY";
  }
  return std::to_string(static_cast<int32_t>(operation));
}

std::string ToString(FlashEraseModes mode) {
  switch (mode) {
    case FlashEraseModes::MASS:
      return "MASS";
    case FlashEraseModes::CHIP:
      return "CHIP";
    case FlashEraseModes::SECTOR:
      return "SECTOR";
  }
  return std::to_string(static_cast<int32_t>(mode));
}

}  // namespace ostrella
