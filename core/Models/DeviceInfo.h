#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Models/MemoryInfo.h"

namespace ostrella {

// One pack device in the catalogue. Texts are never absent: a missing value is empty.
struct DeviceInfo {
  std::string DeviceName;
  std::string Vendor;
  std::string Family;
  std::string SubFamily;
  std::string PackFileName;  // the pack's file name, without folder
  std::string Core;
  std::string CoreVersion;
  bool Fpu = false;
  bool Mpu = false;
  std::string Endian;
  std::string Clock;
  std::vector<MemoryInfo> Memories;

  // What its own texts (not its memories') weigh in the catalogue.
  uint64_t TextBytes() const;

  // Whether the processor attributes (core, core version, FPU, MPU, endian, clock) equal those
  // of `read`, this device as its pack gives it now.
  bool HasProcessorOf(const DeviceInfo& read) const;
  // Takes the processor attributes of `read`; whether any of them differed.
  bool AdoptProcessorOf(const DeviceInfo& read);

  bool operator==(const DeviceInfo&) const = default;
};

}  // namespace ostrella
