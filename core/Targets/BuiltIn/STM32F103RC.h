#pragma once

#include <memory>
#include <string>

#include "core/Targets/TargetBase.h"

namespace ostrella {

// The built-in STM32F103RC: 512 KiB of flash in 2 KiB pages, 64 KiB of SRAM, programmed by
// our own STM32F1 flash algorithm. One shared, read-only instance.
class STM32F103RC final : public TargetBase {
 public:
  // Created on first request, once, also when several threads ask first at the same time.
  static const std::shared_ptr<const STM32F103RC>& Instance();

  const std::string& Name() const override;
  const ostrella::MemoryMap& MemoryMap() const override;
  const std::shared_ptr<ostrella::FlashAlgo>& FlashAlgo() const override;

 private:
  STM32F103RC() = default;
};

}  // namespace ostrella
