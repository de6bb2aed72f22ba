/*
 * Defines the built-in STM32L471: 1 MiB of flash at 0x08000000 in 2 KiB sectors and 1 KiB pages,
 * 96 KiB of SRAM1 and 32 KiB of SRAM2, programmed by the STM32L4 algorithm image loaded at the
 * start of SRAM1.
 */
#include "core/Targets/BuiltIn/STM32L471.h"

#include "core/Targets/BuiltIn/AlgoImages.h"

namespace ostrella {
namespace {

const BuiltInTarget::Definition& ClassDefinition() {
  // A function-local static, so the definition is built once, on the first call, even when threads
  // race to it, and lives until the process ends, outliving every instance that refers to it.
  static const BuiltInTarget::Definition definition({
      .Name = "STM32L471",
      .Algo =
          {
              .Image = kSTM32L4AlgoImage,
              .LoadAddress = 0x20000000,
              .PcInit = 0x20000087,
              .PcUnInit = 0x200000B1,
              .PcProgramPage = 0x20000137,
              .PcEraseSector = 0x200000EB,
              .PcEraseAll = 0x200000C1,
              // The image's last word: the algorithm's one static variable.
              .StaticBase = 0x200001B8,
              .BeginStack = 0x20000400,
              .BeginData = 0x20001000,
              .PageSize = 1024,
              .SectorSize = 2048,
              .PageBuffers = {0x20001000, 0x20001400},
              .MinProgramLength = 8,  // the controller programs double-words
              .AnalyzerAddress = 0x20002000,
          },
      .FlashRegion = {.Name = "flash",
                      .Start = 0x08000000,
                      .Length = 0x100000,
                      .SectorSize = 2048,
                      .PageSize = 1024},
      .RamRegions = {{.Name = "sram1", .Start = 0x20000000, .Length = 0x18000},
                     {.Name = "sram2", .Start = 0x10000000, .Length = 0x8000}},
  });
  return definition;
}

}  // namespace

STM32L471::STM32L471() : BuiltInTarget(ClassDefinition()) {}

const std::shared_ptr<const STM32L471>& STM32L471::Instance() {
  // Made with new because the constructor is private, which std::make_shared cannot reach.
  static const std::shared_ptr<const STM32L471> instance(new STM32L471());
  return instance;
}

}  // namespace ostrella
