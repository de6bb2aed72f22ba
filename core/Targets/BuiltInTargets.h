#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Targets/TargetBase.h"

namespace ostrella {

// The targets compiled into the tool, by device name. Names compare exactly (case-sensitive);
// two names may share one target object. Filled once on first use and never changed, so any
// number of threads may read it.
class BuiltInTargets {
 public:
  static const BuiltInTargets& Targets();

  bool Contains(std::string_view name) const;
  // The target listed under `name`, or none.
  std::shared_ptr<const TargetBase> Find(std::string_view name) const;
  // The names in table order.
  const std::vector<std::string>& Names() const { return names_; }

 private:
  BuiltInTargets();

  std::vector<std::string> names_;
  std::vector<std::shared_ptr<const TargetBase>> targets_;  // parallel to names_
};

}  // namespace ostrella
