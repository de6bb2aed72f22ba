#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/Models/DeviceInfo.h"
#include "shared/PackManager.h"

namespace ostrella::test {

// One memory of a test device: its type as the catalogue writes it ("RAM", "Flash", or any
// other text) and its size text.
struct TestMemory {
  std::string type;
  std::string size;
};

DeviceInfo TestDevice(std::string vendor, std::string name, std::string core,
                      std::vector<TestMemory> memories = {}, std::string family = "F");

// Writes a packs folder whose catalogue holds exactly `devices`, field for field, and opens
// a pack manager over it. Each pack file named by the devices (or "Test.pack") is written
// with just their names and processors, and the catalogue file with the entries as given, so
// the rescan keeps them untouched: a test can put in entries no pack reader would make.
PackManager MakeCatalogue(const std::filesystem::path& packs, std::vector<DeviceInfo> devices);

}  // namespace ostrella::test
