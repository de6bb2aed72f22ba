#include "shared/AtomicFile.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/TestData.h"

namespace ostrella {
namespace {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::span<const uint8_t> Piece(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(AtomicFileTest, StreamedPiecesBecomeTheFileInOrder) {
  testing::TempDir dir;
  const auto path = dir.Path() / "out.hex";
  std::ofstream(path) << "previous contents, longer than the new ones";
  AtomicFile::WriteStreamed(path, [](const AtomicFile::Sink& sink) {
    sink(Piece("one "));
    sink(Piece(""));
    sink(Piece("two"));
  });
  EXPECT_EQ(ReadText(path), "one two");
}

// The producer fails half-way (a formatting error, a full disk): the user's file stays as it
// was and nothing is left beside it.
TEST(AtomicFileTest, AFailedProducerLeavesThePreviousFileAndNoTrace) {
  testing::TempDir dir;
  const auto path = dir.Path() / "out.hex";
  std::ofstream(path) << "previous";
  EXPECT_THROW(AtomicFile::WriteStreamed(path,
                                         [](const AtomicFile::Sink& sink) {
                                           sink(Piece("half"));
                                           throw std::runtime_error("stopped");
                                         }),
               std::runtime_error);
  EXPECT_EQ(ReadText(path), "previous");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace ostrella
