/*
 * Asks the pack reader for a pack's catalogue entries and targets as the catalogue and a chip
 * operation would. Documented failures are swallowed, and only an inconsistent extracted target
 * aborts through Finding.
 */
#include "fuzz/PackProbe.h"

#include <string>
#include <vector>

#include "core/Targets/MemoryRegion.h"
#include "core/Targets/Packs/PackExtracter.h"
#include "core/Utils/Exceptions.h"
#include "fuzz/FuzzSupport.h"

namespace ostrella::fuzzing {
namespace {

void CheckTarget(const CommonTarget& target) {
  const auto flash = target.MemoryMap().FirstFlashRegion();
  // A null algorithm fails the first test, so a region and a target that both lack one still count
  // as a finding.
  if (!flash || !flash->Algo || flash->Algo != target.FlashAlgo()) {
    Finding("an extracted target lacks the flash region that carries its algorithm");
  }
}

void ExtractTarget(const std::filesystem::path& pack, const std::string& name) {
  try {
    const auto target = PackExtracter::ExtractTarget(pack, name);
    if (target) CheckTarget(*target);
  } catch (const ostrella::Exception&) {
  }
}

}  // namespace

std::optional<std::vector<DeviceInfo>> ReadPack(const std::filesystem::path& pack) {
  std::optional<std::vector<DeviceInfo>> devices;
  try {
    // When the reader throws, the result stays empty, which the caller takes as a refused pack,
    // but targets are still tried.
    devices = PackExtracter::ExtractDeviceInfos(pack);
  } catch (const ostrella::Exception&) {
  }
  ExtractTarget(pack, "");
  // With a single device, its name would pick the same device as the empty name, so the second
  // lookup runs only when there are more.
  if (devices && devices->size() > 1) ExtractTarget(pack, devices->back().DeviceName);
  return devices;
}

}  // namespace ostrella::fuzzing
