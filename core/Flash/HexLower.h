#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ostrella {

// Eight lower-case hexadecimal digits, no prefix: the form of the runners' diagnostic values.
inline std::string HexLower8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

}  // namespace ostrella
