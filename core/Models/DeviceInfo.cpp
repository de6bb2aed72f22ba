/*
 * Measures a device's text size and compares or copies its processor attributes as one group,
 * through a tuple of references.
 */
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

namespace {

auto ProcessorOf(const DeviceInfo& info) {
  return std::tie(info.Core, info.CoreVersion, info.Fpu, info.Mpu, info.Endian, info.Clock);
}

}  // namespace

bool DeviceInfo::HasProcessorOf(const DeviceInfo& read) const {
  return ProcessorOf(*this) == ProcessorOf(read);
}

bool DeviceInfo::AdoptProcessorOf(const DeviceInfo& read) {
  if (HasProcessorOf(read)) return false;
  // Assigning through std::tie copies each of the six values of read into this device's fields.
  std::tie(Core, CoreVersion, Fpu, Mpu, Endian, Clock) = ProcessorOf(read);
  return true;
}

}  // namespace ostrella
