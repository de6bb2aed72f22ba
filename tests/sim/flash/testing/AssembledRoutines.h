#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrella::sim::test {

// The raw image of one of the routines in flash/routines, assembled at build time for
// 0x20000000.
inline std::vector<uint8_t> AssembledRoutine(const std::string& name) {
  const std::filesystem::path path =
      std::filesystem::path(OSTRELLA_FLASH_ROUTINES_DIR) / (name + ".bin");
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ostrella::sim::test
