#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/Models/AppSettings.h"
#include "tests/app/common/TestFiles.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/shared/service/SimBench.h"

namespace ostrella::test {

// What a test of the main window or its view model works in: a settings file, a packs folder
// and input files of its own, the log captured, and a simulated USB on which it plugs boards.
// Nothing of it touches the files beside the test executable.
struct AppTestWorkspace {
  std::filesystem::path SettingsFile() const { return settings_folder_.Path() / "settings.json"; }
  std::filesystem::path WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    return WriteBytes(files_.Path(), name, bytes);
  }
  std::filesystem::path WriteHex(const std::string& name, uint32_t address,
                                 const std::vector<uint8_t>& bytes) {
    return WriteIntelHex(files_.Path(), name, address, bytes);
  }

  ScopedLogCapture capture_{LogLevel::Information};
  TempDir settings_folder_;
  AppSettings::ScopedFilePath settings_path_{SettingsFile()};
  TempDir packs_;
  TempDir files_;
  SimBench bench_;
};

}  // namespace ostrella::test
