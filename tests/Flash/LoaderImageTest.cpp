#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/Flash/STM32H7LoaderImage.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

// The committed bytes must be what the assembly source gives today: a source change that was
// not regenerated, or a hand edit of the array, fails here.
TEST(LoaderImageTest, CommittedBytesMatchTheAssembledSource) {
  if (std::system("command -v arm-none-eabi-as >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "arm-none-eabi-as is not installed (Debian binutils-arm-none-eabi)";
  }
  const test::TempDir dir;
  const fs::path script = fs::path(OSTRELLA_SOURCE_DIR) / "tools/flash-loaders/build.sh";
  const std::string command = "bash '" + script.string() + "' --out '" + dir.Path().string() +
                              "' --bin '" + dir.Path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  std::ifstream in(dir.Path() / "stm32h7.bin", std::ios::binary);
  const std::vector<uint8_t> assembled{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
  EXPECT_EQ(assembled,
            std::vector<uint8_t>(kSTM32H7LoaderImage.begin(), kSTM32H7LoaderImage.end()));
}

// The layout the runner relies on: the breakpoint at 0x64, then two zero bytes and the
// FLASH_SR1 error mask at 0x68, so that the ring starts at 0x2400006C.
TEST(LoaderImageTest, EndsOnItsBreakpointWithTheErrorMaskBehindIt) {
  const auto& image = kSTM32H7LoaderImage;
  EXPECT_EQ(image[0x64], 0x00);
  EXPECT_EQ(image[0x65], 0xBE) << "BKPT #0";
  EXPECT_EQ(image[0x66], 0x00);
  EXPECT_EQ(image[0x67], 0x00);
  const uint32_t mask =
      image[0x68] | image[0x69] << 8 | image[0x6A] << 16 | static_cast<uint32_t>(image[0x6B]) << 24;
  EXPECT_EQ(mask, 0x07EE0000u);
}

}  // namespace
}  // namespace ostrella
