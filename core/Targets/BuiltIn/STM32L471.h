#pragma once

#include <memory>

#include "core/Targets/BuiltIn/BuiltInTarget.h"

namespace ostrella {

// The built-in STM32L471: 1 MiB of flash in two banks of 2 KiB pages, 96 KiB of SRAM1 and
// 32 KiB of SRAM2, programmed by our own STM32L4 flash algorithm. One shared, read-only
// instance, listed under two device names.
class STM32L471 final : public BuiltInTarget {
 public:
  // Created on first request, once, also when several threads ask first at the same time.
  static const std::shared_ptr<const STM32L471>& Instance();

 private:
  STM32L471();
};

}  // namespace ostrella
