#pragma once

#include <memory>

#include "core/Targets/TargetBase.h"

namespace ostrella::test {

// The STM32H743VITx of the chip maker's pack in ../shared/testdata, with the device's own flash
// algorithm; none when the test data is not there.
std::shared_ptr<const TargetBase> STM32H743PackTarget();

}  // namespace ostrella::test
