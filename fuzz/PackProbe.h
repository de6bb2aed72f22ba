#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/Models/DeviceInfo.h"

namespace ostrella::fuzzing {

// Asks the pack reader everything the catalogue and a chip operation ask of one pack: its
// catalogue entries, the target of the first device (the empty name matches every device)
// and that of the last catalogued device. Documented failures are caught;
// a target that comes back must be one a runner can use. Gives the catalogue entries, or none
// when the reader refused the pack.
std::optional<std::vector<DeviceInfo>> ReadPack(const std::filesystem::path& pack);

}  // namespace ostrella::fuzzing
