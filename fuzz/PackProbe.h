#pragma once

#include <filesystem>

namespace ostrella::fuzzing {

// Asks the pack reader everything the catalogue and a chip operation ask of one pack: its
// catalogue entries, the target of the first device (the empty name matches every device)
// and that of the last catalogued device. Documented failures are caught;
// a target that comes back must be one a runner can use.
void ReadPack(const std::filesystem::path& pack);

}  // namespace ostrella::fuzzing
