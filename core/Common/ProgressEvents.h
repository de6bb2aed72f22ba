#pragma once

#include <cstdint>

namespace ostrella {

// The state of one progress report, from the flash runner up to the window.
enum class ProgressEvents : int32_t {
  Start = 0,
  Update = 1,
  Complete = 2,
  Error = 3,
};

}  // namespace ostrella
