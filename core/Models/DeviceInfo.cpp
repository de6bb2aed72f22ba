#include "core/Models/DeviceInfo.h"

#include <initializer_list>
#include <tuple>

namespace ostrella {

uint64_t DeviceInfo::TextBytes() const {
  uint64_t bytes = 0;
  for (const std::string* text : {&DeviceName, &Vendor, &Family, &SubFamily, &PackFileName, &Core,
                                  &CoreVersion, &Endian, &Clock}) {
    bytes += text->size();
  }
  return bytes;
}

bool DeviceInfo::AdoptProcessorOf(const DeviceInfo& read) {
  const auto processor = [](auto& info) {
    return std::tie(info.Core, info.CoreVersion, info.Fpu, info.Mpu, info.Endian, info.Clock);
  };
  if (processor(*this) == processor(read)) return false;
  processor(*this) = processor(read);
  return true;
}

}  // namespace ostrella
