#include "core/Targets/BuiltIn/STM32F103RC.h"

#include "core/Targets/BuiltIn/AlgoImages.h"

namespace ostrella {
namespace {

const BuiltInTarget::Definition& ClassDefinition() {
  static const BuiltInTarget::Definition definition({
      .Name = "STM32F103RC",
      .Algo =
          {
              .Image = kSTM32F1AlgoImage,
              .LoadAddress = 0x20000000,
              .PcInit = 0x2000002F,
              // None: the chip reset after each operation locks the controller again.
              .PcUnInit = 0,
              .PcProgramPage = 0x200000AD,
              .PcEraseSector = 0x20000073,
              .PcEraseAll = 0x2000003D,
              .StaticBase = 0x20000200,
              .BeginStack = 0x20002800,
              .BeginData = 0x20001000,
              .PageSize = 1024,
              .SectorSize = 2048,
              .PageBuffers = {0x20001000, 0x20001800},
              .MinProgramLength = 2,  // the controller programs half-words
              .AnalyzerAddress = 0x20003000,
          },
      // Larger than the public datasheet's RC part (256 KiB of flash, 48 KiB of SRAM): this
      // target is defined with 512 KiB and 64 KiB, the sizes of the RE part.
      .FlashRegion = {.Name = "flash",
                      .Start = 0x08000000,
                      .Length = 0x80000,
                      .SectorSize = 2048,
                      .PageSize = 1024},
      .RamRegions = {{.Name = "sram", .Start = 0x20000000, .Length = 0x10000}},
  });
  return definition;
}

}  // namespace

STM32F103RC::STM32F103RC() : BuiltInTarget(ClassDefinition()) {}

const std::shared_ptr<const STM32F103RC>& STM32F103RC::Instance() {
  static const std::shared_ptr<const STM32F103RC> instance(new STM32F103RC());
  return instance;
}

}  // namespace ostrella
