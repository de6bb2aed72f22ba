#include "core/Targets/BuiltIn/STM32F103RC.h"

#include "core/Targets/BuiltIn/AlgoImages.h"
#include "core/Targets/BuiltIn/BuiltInRegions.h"

namespace ostrella {
namespace {

struct Definition {
  std::shared_ptr<ostrella::FlashAlgo> Algo;
  ostrella::MemoryMap Map;
};

std::shared_ptr<ostrella::FlashAlgo> MakeAlgo() {
  auto algo = std::make_shared<ostrella::FlashAlgo>();
  algo->Instructions.assign(kSTM32F1AlgoImage.begin(), kSTM32F1AlgoImage.end());
  algo->LoadAddress = 0x20000000;
  algo->PcInit = 0x2000002F;
  algo->PcUnInit = 0;  // none: the chip reset after each operation locks the controller again
  algo->PcProgramPage = 0x200000AD;
  algo->PcEraseSector = 0x20000073;
  algo->PcEraseAll = 0x2000003D;
  algo->StaticBase = 0x20000200;
  algo->BeginStack = 0x20002800;
  algo->EndStack = 0;
  algo->BeginData = 0x20001000;
  algo->PageSize = 1024;
  algo->SectorSize = 2048;
  algo->PageBuffers = {0x20001000, 0x20001800};
  algo->MinProgramLength = 2;  // the controller programs half-words
  algo->AnalyzerAddress = 0x20003000;
  algo->AnalyzerSupported = true;
  return algo;
}

// Larger than the public datasheet's RC part (256 KiB of flash, 48 KiB of SRAM): this target
// is defined with 512 KiB and 64 KiB, the sizes of the RE part, and the map below keeps them.
Definition MakeDefinition() {
  auto algo = MakeAlgo();
  ostrella::MemoryMap map({
      builtin::MakeFlashRegion("flash", 0x08000000, 0x80000, algo, 2048, 1024),
      builtin::MakeRamRegion("sram", 0x20000000, 0x10000),
  });
  return {std::move(algo), std::move(map)};
}

const Definition& ClassDefinition() {
  static const Definition definition = MakeDefinition();
  return definition;
}

}  // namespace

const std::shared_ptr<const STM32F103RC>& STM32F103RC::Instance() {
  static const std::shared_ptr<const STM32F103RC> instance(new STM32F103RC());
  return instance;
}

const std::string& STM32F103RC::Name() const {
  static const std::string name = "STM32F103RC";
  return name;
}

const MemoryMap& STM32F103RC::MemoryMap() const { return ClassDefinition().Map; }

const std::shared_ptr<FlashAlgo>& STM32F103RC::FlashAlgo() const { return ClassDefinition().Algo; }

}  // namespace ostrella
