#pragma once

#include "core/CoreSight/MEM_AP.h"

namespace ostrella {

// The AHB flavour of the memory access port: the CSW master-type bit where the port wants
// it, and trace enabled in the core before the component step.
class AHB_AP final : public MEM_AP {
 public:
  static constexpr uint32_t DEMCR = 0xE000EDFC;
  static constexpr uint32_t DEMCR_TRCENA = 0x01000000;

  using MEM_AP::MEM_AP;

  void Init() override;
  void FindComponents() override;
};

}  // namespace ostrella
