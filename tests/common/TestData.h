#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace ostrella::test {

// ../shared/testdata beside the project root, when it is there.
std::optional<std::filesystem::path> TestDataDir();

// Bytes that look like firmware to a flash: the same bytes for the same seed.
std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed);

// A fresh empty folder for one test, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ostrella::test

// Skips (never passes) a test that needs the real files when they are absent.
#define OSTRELLA_REQUIRE_TESTDATA(var)                                               \
  const auto var##_opt = ::ostrella::test::TestDataDir();                            \
  if (!var##_opt) GTEST_SKIP() << "../shared/testdata not found beside the project"; \
  const std::filesystem::path var = *var##_opt
