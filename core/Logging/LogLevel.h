/*
 * Severity levels, ordered so a higher number is more severe.
 */
#pragma once

#include <cstdint>

namespace ostrella {

enum class LogLevel : int32_t {
  Trace = 0,
  Debug = 1,
  Information = 2,
  Warning = 3,
  Error = 4,
  Critical = 5,
};

}  // namespace ostrella
