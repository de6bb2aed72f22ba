#include "tests/sim/ChipPresets.h"

#include "tests/sim/CoreSight.h"

namespace ostrella::sim {

namespace {
constexpr uint32_t kKiB = 1024;

ChipConfig Stm32F103Rc() {
  ChipConfig config;
  config.name = "STM32F103RC";
  config.dp.dpidr = 0x1BA01477;
  config.core.type = CoreType::CortexM3;
  config.ram = {{kSramBase, 64 * kKiB}};
  // BOOT0 low: main flash appears at address 0 too, and the vector table is read there.
  config.flash = std::make_shared<Stm32F1FlashSystem>(MakeStm32F1FlashSystem());
  config.access_ports[0].mem.idr = 0x14770011;  // AHB-AP of the Cortex-M3 r1p1
  config.access_ports[0].mem.base = 0xE00FF003;
  // The Cortex-M3 and M4 AHB-AP increments TAR across 4 KiB, more than the 1 KiB minimum.
  config.access_ports[0].mem.tar_wrap = 0x1000;
  return config;
}

ChipConfig Stm32L471() {
  ChipConfig config;
  config.name = "STM32L471";
  config.dp.dpidr = 0x2BA01477;
  config.core.type = CoreType::CortexM4;
  config.ram = {{kSramBase, 96 * kKiB}, {0x10000000, 32 * kKiB}};
  // SRAM2 also follows SRAM1 in the SRAM region, making 128 KiB contiguous there.
  config.ram_aliases = {{kSramBase + 96 * kKiB, 0x10000000}};
  // Main flash, dual bank, also seen at 0 (BOOT0 low), watchdog on a 32 kHz LSI.
  config.flash = std::make_shared<Stm32L4FlashSystem>(MakeStm32L4FlashSystem());
  config.access_ports[0].mem.idr = 0x24770011;
  config.access_ports[0].mem.base = 0xE00FF003;
  config.access_ports[0].mem.tar_wrap = 0x1000;
  return config;
}

ChipConfig Stm32H743() {
  ChipConfig config;
  config.name = "STM32H743";
  config.dp.dpidr = 0x6BA02477;
  config.dp.targetid = 0x04500041;  // ST (JEP106 0x20), part 0x450
  config.core.type = CoreType::CortexM7;
  // BOOT_ADD0 points the core at the flash; there is no alias at 0 (ITCM lives there).
  config.core.reset_vector_table = kFlashBase;
  config.ram = {{kSramBase, 128 * kKiB}, {0x24000000, 512 * kKiB}};
  config.rom_table = 0xE00FE000;
  config.flash = std::make_shared<Stm32H7FlashSystem>(MakeStm32H7FlashSystem());

  // RM0433: AP0 the Cortex-M7's AHB-AP, AP1 the D3 domain's AHB-AP, AP2 the system debug
  // APB-AP.
  AccessPortDef core_ap;
  core_ap.apsel = 0;
  core_ap.mem.idr = 0x84770001;
  core_ap.mem.base = 0xE00FE003;
  AccessPortDef d3_ap;
  d3_ap.apsel = 1;
  d3_ap.mem.idr = 0x84770001;
  d3_ap.mem.base = 0x00000002;  // no ROM table behind it
  AccessPortDef apb_ap;
  apb_ap.apsel = 2;
  apb_ap.kind = AccessPortDef::Kind::DebugMemAp;
  apb_ap.mem.idr = 0x54770002;
  apb_ap.mem.base = 0xE00E0003;
  apb_ap.mem.csw_reset = 0x80000042;
  config.access_ports = {core_ap, d3_ap, apb_ap};
  // The system debug ROM table: the DBGMCU is the component the debugger looks for there.
  config.debug_peripherals.push_back(std::make_shared<CoreSightComponent>(
      0xE00E0000, ComponentId{0x000, 0x1, 0},
      std::map<uint32_t, uint32_t>{{0x000, CoreSightComponent::RomEntry(0xE00E0000, 0xE00E1000)},
                                   {0xFCC, 0x0}},
      false));
  return config;
}
}  // namespace

ChipConfig PresetConfig(Preset preset) {
  switch (preset) {
    case Preset::Stm32L471:
      return Stm32L471();
    case Preset::Stm32H743:
      return Stm32H743();
    default:
      return Stm32F103Rc();
  }
}

}  // namespace ostrella::sim
