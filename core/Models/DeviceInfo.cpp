#include "core/Models/DeviceInfo.h"

#include <initializer_list>

namespace ostrella {

uint64_t DeviceInfo::TextBytes() const {
  uint64_t bytes = 0;
  for (const std::string* text : {&DeviceName, &Vendor, &Family, &SubFamily, &PackFileName, &Core,
                                  &CoreVersion, &Endian, &Clock}) {
    bytes += text->size();
  }
  return bytes;
}

}  // namespace ostrella
