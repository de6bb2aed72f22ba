#pragma once

#include <string>

namespace ostrella {

// One memory of a catalogue entry, as the device description writes it.
struct MemoryInfo {
  std::string Id;
  std::string Start;  // as written, for example "0x08000000"
  std::string Size;
  bool Startup = false;
  bool Default = false;
  std::string Type;  // "Flash" or "RAM"

  bool operator==(const MemoryInfo&) const = default;
};

}  // namespace ostrella
