#pragma once

#include <set>

#include "core/Utils/CommonUtils.h"

namespace ostrella {

// CMSIS-DAP protocol versions as (major, minor, patch), ordered by CommonUtils::CompareTuples.
class CMSISDAPVersion {
 public:
  using Version = CommonUtils::Triple;

  static constexpr Version V1_0_0{1, 0, 0};
  static constexpr Version V1_1_0{1, 1, 0};
  static constexpr Version V1_2_0{1, 2, 0};
  static constexpr Version V1_3_0{1, 3, 0};
  static constexpr Version V2_0_0{2, 0, 0};
  static constexpr Version V2_1_0{2, 1, 0};

  // The major versions accepted from a probe; a fresh set on every call.
  static std::set<int32_t> MajorVersions() { return {1, 2}; }
};

}  // namespace ostrella
