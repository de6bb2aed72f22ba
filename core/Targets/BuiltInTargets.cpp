/*
 * Holds the built-in targets as two parallel lists, names and targets, built once, and looks a
 * target up by exact name.
 */
#include "core/Targets/BuiltInTargets.h"

#include <algorithm>

#include "core/Targets/BuiltIn/STM32F103RC.h"
#include "core/Targets/BuiltIn/STM32L471.h"

namespace ostrella {

// Entries pair by position, so both STM32L471 names point at the one shared instance.
BuiltInTargets::BuiltInTargets()
    : names_{"STM32F103RC", "STM32L471RGTx", "STM32L471VGTx"},
      targets_{STM32F103RC::Instance(), STM32L471::Instance(), STM32L471::Instance()} {}

const BuiltInTargets& BuiltInTargets::Targets() {
  static const BuiltInTargets table;
  return table;
}

bool BuiltInTargets::Contains(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::shared_ptr<const TargetBase> BuiltInTargets::Find(std::string_view name) const {
  const auto found = std::find(names_.begin(), names_.end(), name);
  if (found == names_.end()) return nullptr;
  return targets_[static_cast<size_t>(found - names_.begin())];
}

}  // namespace ostrella
