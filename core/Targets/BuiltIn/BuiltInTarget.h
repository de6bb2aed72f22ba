#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/Targets/TargetBase.h"

namespace ostrella {

// A target compiled into the tool. Each built-in device is a subclass that gives only its data;
// the class builds its algorithm object and memory map from that data once, on the first
// request for its instance, and every operation shares them read-only.
class BuiltInTarget : public TargetBase {
 public:
  // The algorithm record as data. Every built-in has EndStack 0 and AnalyzerSupported true.
  struct Algorithm {
    std::span<const uint32_t> Image;
    uint32_t LoadAddress;
    uint32_t PcInit;
    uint32_t PcUnInit;
    uint32_t PcProgramPage;
    uint32_t PcEraseSector;
    uint32_t PcEraseAll;
    uint32_t StaticBase;
    uint32_t BeginStack;
    uint32_t BeginData;
    uint32_t PageSize;
    uint32_t SectorSize;
    std::array<uint32_t, 2> PageBuffers;
    uint32_t MinProgramLength;
    uint32_t AnalyzerAddress;
  };
  // The boot flash region, programmed by the device's algorithm.
  struct Flash {
    const char* Name;
    uint32_t Start;
    uint32_t Length;
    uint32_t SectorSize;
    uint32_t PageSize;
  };
  struct Ram {
    const char* Name;
    uint32_t Start;
    uint32_t Length;
  };
  // One device as data: the map holds the flash region first, then the RAM regions in order.
  struct Device {
    const char* Name;
    Algorithm Algo;
    Flash FlashRegion;
    std::vector<Ram> RamRegions;
  };
  // What a device's class keeps for the life of the process.
  struct Definition {
    explicit Definition(const Device& device);

    const std::string Name;
    const std::shared_ptr<const ostrella::FlashAlgo> Algo;
    const ostrella::MemoryMap Map;
  };

  const std::string& Name() const override { return definition_.Name; }
  const ostrella::MemoryMap& MemoryMap() const override { return definition_.Map; }
  const std::shared_ptr<const ostrella::FlashAlgo>& FlashAlgo() const override {
    return definition_.Algo;
  }

 protected:
  // `definition` is the class's own and outlives every instance.
  explicit BuiltInTarget(const Definition& definition) : definition_(definition) {}

 private:
  const Definition& definition_;
};

}  // namespace ostrella
