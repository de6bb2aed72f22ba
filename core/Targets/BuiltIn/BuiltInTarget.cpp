/*
 * Turns a built-in device's data into what its target class keeps: a flash algorithm record, and a
 * memory map with the boot flash region first, then each RAM region in the device's order.
 */
#include "core/Targets/BuiltIn/BuiltInTarget.h"

#include <utility>

namespace ostrella {
namespace {

std::shared_ptr<const FlashAlgo> MakeAlgo(const BuiltInTarget::Algorithm& data) {
  auto algo = std::make_shared<FlashAlgo>();
  algo->Instructions.assign(data.Image.begin(), data.Image.end());
  algo->PageBuffers.assign(data.PageBuffers.begin(), data.PageBuffers.end());
  algo->LoadAddress = data.LoadAddress;
  algo->PcInit = data.PcInit;
  algo->PcUnInit = data.PcUnInit;
  algo->PcProgramPage = data.PcProgramPage;
  algo->PcEraseSector = data.PcEraseSector;
  algo->PcEraseAll = data.PcEraseAll;
  algo->StaticBase = data.StaticBase;
  algo->BeginStack = data.BeginStack;
  // Fixed at 0 for every built-in instead of taken from the data, as AnalyzerSupported is fixed at
  // true.
  algo->EndStack = 0;
  algo->BeginData = data.BeginData;
  algo->PageSize = data.PageSize;
  algo->SectorSize = data.SectorSize;
  algo->MinProgramLength = data.MinProgramLength;
  algo->AnalyzerAddress = data.AnalyzerAddress;
  algo->AnalyzerSupported = true;
  return algo;
}

void SetRange(MemoryRegion& region, const char* name, uint32_t start, uint32_t length) {
  region.Name = name;
  region.Start = start;
  region.Length = length;
  region.End = start + length - 1;
}

MemoryMap MakeMap(const BuiltInTarget::Device& device, std::shared_ptr<const FlashAlgo> algo) {
  const BuiltInTarget::Flash& data = device.FlashRegion;
  auto flash = std::make_shared<FlashRegion>();
  SetRange(*flash, data.Name, data.Start, data.Length);
  flash->Algo = std::move(algo);
  flash->SectorSize = data.SectorSize;
  flash->PageSize = data.PageSize;
  flash->IsBootMemory = true;

  std::vector<std::shared_ptr<MemoryRegion>> regions{std::move(flash)};
  for (const BuiltInTarget::Ram& ram : device.RamRegions) {
    auto region = std::make_shared<RamRegion>();
    SetRange(*region, ram.Name, ram.Start, ram.Length);
    regions.push_back(std::move(region));
  }
  return MemoryMap(std::move(regions));
}

}  // namespace

// Members initialize in declaration order, so Algo exists before Map is built from it and the
// flash region shares this very algorithm object; declaring Map ahead of Algo would hand MakeMap
// an empty pointer.
BuiltInTarget::Definition::Definition(const Device& device)
    : Name(device.Name), Algo(MakeAlgo(device.Algo)), Map(MakeMap(device, Algo)) {}

}  // namespace ostrella
