#include "shared/TextFile.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Utils/Exceptions.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using Lines = std::vector<std::string>;

TEST(TextFileTest, SplitsOnEveryLineEndAndDropsTheByteOrderMark) {
  struct Case {
    std::string text;
    Lines expected;
  };
  const Case cases[] = {
      {"", {}},
      {"\xEF\xBB\xBF", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r", {"a"}},
      {"a\rb\rc", {"a", "b", "c"}},
      {"\n", {""}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\nb", {"a", "", "b"}},  // a lone CR, then CR LF
      {"a\n\rb", {"a", "", "b"}},    // LF CR is two line ends
      {"a\r\n\r\n", {"a", ""}},
      {"\xEF\xBB\xBF:00000001FF\r\n", {":00000001FF"}},
      {"a\xEF\xBB\xBF", {"a\xEF\xBB\xBF"}},  // only a leading mark is one
      {"\xE6\x95\xB0\xE6\x8D\xAE\n", {"\xE6\x95\xB0\xE6\x8D\xAE"}},
  };
  for (const auto& c : cases) EXPECT_EQ(TextFile::SplitLines(c.text), c.expected) << c.text;
}

TEST(TextFileTest, ReadsAFileAndNamesItWhenItCannot) {
  test::TempDir dir;
  const auto path = dir.Path() / std::filesystem::path(u8"固件.hex");
  std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF:020000040800F2\r\n:00000001FF\r\n";
  EXPECT_EQ(TextFile::ReadAllLines(path), (Lines{":020000040800F2", ":00000001FF"}));

  try {
    TextFile::ReadAllLines(dir.Path() / "missing.hex");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_NE(e.Message().find("missing.hex"), std::string::npos) << e.Message();
  }
  EXPECT_THROW(TextFile::ReadAllLines(dir.Path()), IoError);
}

// A file is read a block of 1 MiB at a time; whatever straddles two blocks (a line, a CR LF
// pair, a CR alone) splits as the same text in memory does.
TEST(TextFileTest, AFileReadInBlocksSplitsAsTheWholeTextDoes) {
  constexpr size_t kBlock = size_t{1} << 20;
  // Long lines, so that the first block holds few of them.
  std::string filler = "\xEF\xBB\xBF";
  while (filler.size() < kBlock) filler += std::string(4000, 'x') + "\r\n";
  const std::string around_the_seam[] = {"ab\r\ncd", "ab\rcd", "ab\ncd", "ab\r\n", "\r\r\n\n"};
  test::TempDir dir;
  const auto path = dir.Path() / "big.hex";
  for (const std::string& seam : around_the_seam) {
    for (size_t split = 0; split <= seam.size(); ++split) {
      const std::string text = filler.substr(0, kBlock - split) + seam + "\r\nlast";
      std::ofstream(path, std::ios::binary) << text;
      EXPECT_EQ(TextFile::ReadAllLines(path), TextFile::SplitLines(text))
          << "seam " << ::testing::PrintToString(seam) << " split at " << split;
    }
  }
}

}  // namespace
}  // namespace ostrella
