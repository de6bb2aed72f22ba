#include "shared/AtomicFile.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/Utils/Exceptions.h"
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
  test::TempDir dir;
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
  test::TempDir dir;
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
  test::TempDir dir;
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

namespace fs = std::filesystem;

size_t EntriesIn(const fs::path& folder) {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Saving over a symbolic link means saving the file it points to: the link stays as it was and
// its target is replaced in the target's own folder, where the rename is atomic, keeping the
// target's permissions.
TEST(AtomicFileTest, SavingThroughALinkReplacesTheFileItPointsTo) {
  const fs::perms kShared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write;
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it holds
    bool target_exists;
  } cases[] = {
      {"relative", {{"latest.hex", "build/v1.hex"}}, true},
      {"absolute", {{"latest.hex", "<dir>/build/v1.hex"}}, true},
      {"chain", {{"latest.hex", "current.hex"}, {"current.hex", "build/../build/v1.hex"}}, true},
      {"from another folder", {{"out/latest.hex", "../build/v1.hex"}}, true},
      {"dangling", {{"latest.hex", "build/v1.hex"}}, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path target = dir.Path() / "build" / "v1.hex";
    fs::create_directories(target.parent_path());
    fs::create_directories(dir.Path() / "out");
    if (c.target_exists) {
      std::ofstream(target) << "version one, longer than the new contents";
      fs::permissions(target, kShared);
    }
    for (const auto& [link, holds] : c.links) {
      std::string text = holds;
      if (text.starts_with("<dir>")) text = dir.Path().string() + text.substr(5);
      fs::create_symlink(text, dir.Path() / link);
    }
    const fs::path saved = dir.Path() / c.links.front().first;

    AtomicFile::WriteAll(saved, Piece("version two"));
    EXPECT_EQ(ReadText(target), "version two") << c.what;
    for (const auto& [link, holds] : c.links) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.Path() / link))) << c.what << " " << link;
    }
    if (c.target_exists) {
      EXPECT_EQ(fs::status(target).permissions(), kShared) << c.what;
    }
    EXPECT_EQ(EntriesIn(target.parent_path()), 1u) << c.what;
  }
}

TEST(AtomicFileTest, TheReplacedFileKeepsItsPermissionsButNoSpecialBits) {
  using fs::perms;
  const struct {
    perms before;
    perms after;
  } cases[] = {
      {perms::owner_read | perms::owner_write, perms::owner_read | perms::owner_write},
      {perms::owner_all | perms::group_read | perms::others_read,
       perms::owner_all | perms::group_read | perms::others_read},
      // Read-only: only root may write it, so only root's save replaces it.
      {perms::owner_read, perms::owner_read},
      // A rewritten file is new contents: a set-user-ID bit must not carry over to them.
      {perms::set_uid | perms::owner_all, perms::owner_all},
  };
  for (const auto& c : cases) {
    if ((c.before & perms::owner_write) == perms::none && geteuid() != 0) continue;
    test::TempDir dir;
    const fs::path path = dir.Path() / "image.hex";
    std::ofstream(path) << "previous";
    fs::permissions(path, c.before);
    AtomicFile::WriteAll(path, Piece("new"));
    EXPECT_EQ(ReadText(path), "new");
    EXPECT_EQ(fs::status(path).permissions(), c.after) << static_cast<int>(c.before);
  }
}

TEST(AtomicFileTest, ALoopOfLinksFailsAndChangesNothing) {
  test::TempDir dir;
  fs::create_symlink("b.hex", dir.Path() / "a.hex");
  fs::create_symlink("a.hex", dir.Path() / "b.hex");
  try {
    AtomicFile::WriteAll(dir.Path() / "a.hex", Piece("new"));
    FAIL() << "a loop of links was written through";
  } catch (const IoError& e) {
    EXPECT_NE(e.Message().find("a.hex"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(fs::read_symlink(dir.Path() / "a.hex"), "b.hex");
  EXPECT_EQ(fs::read_symlink(dir.Path() / "b.hex"), "a.hex");
  EXPECT_EQ(EntriesIn(dir.Path()), 2u);
}
#endif

}  // namespace
}  // namespace ostrella
