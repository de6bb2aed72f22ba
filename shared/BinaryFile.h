#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace ostrella {

// Whole-file byte reading. No state.
class BinaryFile {
 public:
  // The file opened for reading its bytes as they are. Fails with an IoError naming the path
  // when the file cannot be opened or is a folder.
  static std::ifstream OpenForReading(const std::filesystem::path& path);

  // The file's bytes as they are. Fails with an IoError naming the path when the file cannot
  // be opened or read, or is a folder.
  static std::vector<uint8_t> ReadAllBytes(const std::filesystem::path& path);
};

}  // namespace ostrella
