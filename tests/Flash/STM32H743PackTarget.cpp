/*
 * Writes the chip maker's STM32H7 pack description into a pack file in a temporary directory and
 * extracts the STM32H743VITx target from it. Returns null when the test data is missing.
 */
#include "tests/Flash/STM32H743PackTarget.h"

#include "core/Targets/Packs/PackExtracter.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/TestData.h"

namespace ostrella::test {

std::shared_ptr<const TargetBase> STM32H743PackTarget() {
  const auto data_dir = TestDataDir();
  if (!data_dir) return nullptr;
  const TempDir dir;
  const auto pack = dir.Path() / "Keil.STM32H7xx_DFP.pack";
  WriteRealPack(pack, *data_dir, "Keil.STM32H7xx_DFP.pdsc");
  return PackExtracter::ExtractTarget(pack, "STM32H743VITx");
}

}  // namespace ostrella::test
