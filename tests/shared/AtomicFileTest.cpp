#include "shared/AtomicFile.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/TestData.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>

// Every fsync of this test program comes here first (a definition in the program takes
// precedence over the C library's), so that a test can look at the files at that moment.
namespace ostrella {
namespace {
std::function<void(int descriptor)> g_on_fsync;
}  // namespace
}  // namespace ostrella

extern "C" int fsync(int descriptor) {
  if (ostrella::g_on_fsync) ostrella::g_on_fsync(descriptor);
  return static_cast<int>(syscall(SYS_fsync, descriptor));
}
#endif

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

#ifndef _WIN32
// A power loss must never leave the user with an empty file: the new contents are on the disk,
// complete, before the rename puts them in the old file's place.
TEST(AtomicFileTest, TheNewContentsReachTheDiskBeforeTheyReplaceTheOldFile) {
  testing::TempDir dir;
  const auto path = dir.Path() / "catalogue.json";
  std::ofstream(path) << "previous";
  int syncs = 0;
  g_on_fsync = [&](int descriptor) {
    ++syncs;
    struct stat status {};
    ASSERT_EQ(fstat(descriptor, &status), 0);
    EXPECT_EQ(status.st_size, 11) << "every byte written before the sync";
    EXPECT_EQ(ReadText(path), "previous") << "the target is not replaced yet";
  };
  AtomicFile::WriteStreamed(path, [](const AtomicFile::Sink& sink) {
    sink(Piece("new "));
    sink(Piece("content"));
  });
  g_on_fsync = nullptr;
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(ReadText(path), "new content");
}
#endif

}  // namespace
}  // namespace ostrella
