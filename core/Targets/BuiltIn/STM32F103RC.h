#pragma once

#include <memory>

#include "core/Targets/BuiltIn/BuiltInTarget.h"

namespace ostrella {

// The built-in STM32F103RC: 512 KiB of flash in 2 KiB pages, 64 KiB of SRAM, programmed by
// our own STM32F1 flash algorithm. One shared, read-only instance.
class STM32F103RC final : public BuiltInTarget {
 public:
  // Created on first request, once, also when several threads ask first at the same time.
  static const std::shared_ptr<const STM32F103RC>& Instance();

 private:
  STM32F103RC();
};

}  // namespace ostrella
