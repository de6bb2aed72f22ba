#pragma once

#include <cstdint>
#include <string>

namespace ostrella {

// What the algorithm's Init routine is prepared for. The number is the CMSIS function code
// passed to Init and UnInit.
enum class FlashOperations : int32_t {
  NONE = 0,
  ERASE = 1,
  PROGRAM = 2,
  VERIFY = 3,
};

// The member name ("PROGRAM"), as log lines show it; the number for a value without one.
std::string ToString(FlashOperations operation);

}  // namespace ostrella
