#include "core/Targets/BuiltIn/STM32L471.h"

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
  algo->Instructions.assign(kSTM32L4AlgoImage.begin(), kSTM32L4AlgoImage.end());
  algo->LoadAddress = 0x20000000;
  algo->PcInit = 0x20000087;
  algo->PcUnInit = 0x200000B1;
  algo->PcProgramPage = 0x20000137;
  algo->PcEraseSector = 0x200000EB;
  algo->PcEraseAll = 0x200000C1;
  algo->StaticBase = 0x200001B8;  // the image's last word: the algorithm's one static variable
  algo->BeginStack = 0x20000400;
  algo->EndStack = 0;
  algo->BeginData = 0x20001000;
  algo->PageSize = 1024;
  algo->SectorSize = 2048;
  algo->PageBuffers = {0x20001000, 0x20001400};
  algo->MinProgramLength = 8;  // the controller programs double-words
  algo->AnalyzerAddress = 0x20002000;
  algo->AnalyzerSupported = true;
  return algo;
}

Definition MakeDefinition() {
  auto algo = MakeAlgo();
  ostrella::MemoryMap map({
      builtin::MakeFlashRegion("flash", 0x08000000, 0x100000, algo, 2048, 1024),
      builtin::MakeRamRegion("sram1", 0x20000000, 0x18000),
      builtin::MakeRamRegion("sram2", 0x10000000, 0x8000),
  });
  return {std::move(algo), std::move(map)};
}

const Definition& ClassDefinition() {
  static const Definition definition = MakeDefinition();
  return definition;
}

}  // namespace

const std::shared_ptr<const STM32L471>& STM32L471::Instance() {
  static const std::shared_ptr<const STM32L471> instance(new STM32L471());
  return instance;
}

const std::string& STM32L471::Name() const {
  static const std::string name = "STM32L471";
  return name;
}

const MemoryMap& STM32L471::MemoryMap() const { return ClassDefinition().Map; }

const std::shared_ptr<FlashAlgo>& STM32L471::FlashAlgo() const { return ClassDefinition().Algo; }

}  // namespace ostrella
