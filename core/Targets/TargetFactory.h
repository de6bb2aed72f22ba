#pragma once

#include <memory>

namespace ostrella {

class CortexM;
class FlashMemory;
class TargetBase;

// Chooses the flash runner for a target: the streaming STM32H7 runner for the STM32H743VI
// (the pack device STM32H743VITx, in any letter case), the plain algorithm runner otherwise.
class TargetFactory {
 public:
  static std::unique_ptr<FlashMemory> Create(CortexM& core,
                                             std::shared_ptr<const TargetBase> target);
};

}  // namespace ostrella
