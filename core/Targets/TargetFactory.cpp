/*
 * Picks the flash runner for a target by name: the STM32H7 runner when the ASCII-lower-cased name
 * equals the one constant, and the generic FlashMemory runner for every other target.
 */
#include "core/Targets/TargetFactory.h"

#include <string_view>

#include "core/Flash/FlashMemory.h"
#include "core/Flash/STM32H7Flash.h"
#include "core/Targets/TargetBase.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {
namespace {

constexpr std::string_view kStm32H743Vi = "stm32h743vitx";

}  // namespace

std::unique_ptr<FlashMemory> TargetFactory::Create(CortexM& core,
                                                   std::shared_ptr<const TargetBase> target) {
  // A null target is refused before its name is read.
  if (!target) throw ArgumentNullError("target");
  if (ToLowerCulture(target->Name()) == kStm32H743Vi) {
    return std::make_unique<STM32H7Flash>(core, std::move(target));
  }
  return std::make_unique<FlashMemory>(core, std::move(target));
}

}  // namespace ostrella
