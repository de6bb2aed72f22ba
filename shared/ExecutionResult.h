#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ostrella {

// What one chip operation yields. Only a read fills it: the bytes of the chip's first flash
// region and the address of the first of them.
struct ExecutionResult {
  std::optional<std::vector<uint8_t>> ChipData;
  uint32_t BeginAddress = 0;
};

}  // namespace ostrella
