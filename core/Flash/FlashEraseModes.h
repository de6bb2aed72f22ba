#pragma once

#include <cstdint>
#include <string>

namespace ostrella {

// How Program clears the flash before writing.
enum class FlashEraseModes : int32_t {
  MASS = 0,
  CHIP = 1,
  SECTOR = 2,
};

// The member name ("SECTOR"), as the user-visible lines show it; the number for a value
// without one.
std::string ToString(FlashEraseModes mode);

}  // namespace ostrella
