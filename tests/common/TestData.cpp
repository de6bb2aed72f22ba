/*
 * Locates the shared test data folder, makes reproducible pseudo-random bytes, and creates a
 * temporary folder per test.
 */
#include "tests/common/TestData.h"

#include <atomic>
#include <random>
#include <string>

namespace ostrella::test {

std::optional<std::filesystem::path> TestDataDir() {
  const std::filesystem::path dir =
      std::filesystem::path(OSTRELLA_SOURCE_DIR).parent_path() / "shared" / "testdata";
  std::error_code error;
  // The error_code overload makes a missing or unreadable folder give nullopt instead of throwing.
  if (std::filesystem::is_directory(dir, error)) return dir;
  return std::nullopt;
}

std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(length);
  // Keeps the low 8 bits of each 32-bit draw; the same seed gives the same prefix whatever the
  // length.
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device random;
  // The random_device value keeps processes apart, and the atomic counter keeps folders of one
  // process apart, even across threads.
  path_ = std::filesystem::temp_directory_path() /
          ("ostrella-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored so that the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace ostrella::test
