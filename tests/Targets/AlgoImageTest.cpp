/*
 * Runs the flash-algorithm build script into a temporary directory, then reads each assembled
 * binary back as 32-bit words and compares it with the word array compiled into the library for
 * that image. The test is skipped when the ARM assembler is not on the path, and each image's
 * comparison runs under its own trace so a failure names the file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "core/Targets/BuiltIn/AlgoImages.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

// Builds each word from four bytes, least significant first: bytes 01 02 03 04 give 0x04030201. A
// trailing group of one to three bytes is dropped by the division.
std::vector<uint32_t> ReadWords(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  std::vector<uint32_t> words(bytes.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) {
    for (int b = 3; b >= 0; --b) {
      words[i] = words[i] << 8 | static_cast<uint8_t>(bytes[i * 4 + static_cast<size_t>(b)]);
    }
  }
  return words;
}

// The committed word arrays must be what the assembly sources give today: a change to a source
// that was not regenerated (or a hand edit of the arrays) fails here.
TEST(AlgoImageTest, CommittedWordsMatchTheAssembledSources) {
  if (std::system("command -v arm-none-eabi-as >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "arm-none-eabi-as is not installed (Debian binutils-arm-none-eabi)";
  }
  const test::TempDir dir;
  const fs::path script = fs::path(OSTRELLA_SOURCE_DIR) / "tools/flash-algorithms/build.sh";
  const std::string command = "bash '" + script.string() + "' --out '" + dir.Path().string() +
                              "' --bin '" + dir.Path().string() + "'";
  // ASSERT ends the test here, so a failed build is reported with its command instead of as empty
  // word arrays read from missing files.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  const struct {
    const char* file;
    std::span<const uint32_t> committed;
  } images[] = {{"stm32f1.bin", kSTM32F1AlgoImage}, {"stm32l4.bin", kSTM32L4AlgoImage}};
  for (const auto& image : images) {
    SCOPED_TRACE(image.file);
    const std::vector<uint32_t> assembled = ReadWords(dir.Path() / image.file);
    EXPECT_EQ(assembled, std::vector<uint32_t>(image.committed.begin(), image.committed.end()));
  }
}

}  // namespace
}  // namespace ostrella
