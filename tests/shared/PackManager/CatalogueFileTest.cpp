// The catalogue file "targets_index.json" where it cannot be used: a file the user may not
// write, and a folder of that name. Both stay as they are, and the warnings say why.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "shared/PackManager.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/common/Unprivileged.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

// The system's own words for the failure, in whatever language it speaks them here.
const std::string kPermissionDenied = std::generic_category().message(EACCES);

const std::vector<std::string> kBuiltIns{"STM32F103RC"};

void WritePack(const fs::path& path, const std::string& device) {
  test::WriteZip(
      path, {{"ACME.Test.pdsc", test::Bytes(test::Description(
                                    "<family Dfamily=\"F\"><device Dname=\"" + device +
                                    "\"><memory id=\"IROM1\" start=\"0x08000000\" size=\"0x1000\"/>"
                                    "</device></family>"))}});
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(CatalogueFileTest, AFolderNamedLikeTheCatalogueIsSaidToBeOneAndStaysAsItIs) {
  ScopedLogCapture capture;
  test::TempDir dir;
  const fs::path packs = dir.Path() / "packs";
  const fs::path index = packs / PackManager::kIndexFileName;
  fs::create_directories(index);
  std::ofstream(index / "kept.txt") << "the user's";
  WritePack(packs / "One.pack", "DEV_A");

  const PackManager manager(packs, kBuiltIns);

  EXPECT_TRUE(manager.TargetExists("DEV_A")) << "the packs stay usable";
  // One warning, not a promise to recreate it followed by a failed save at every start.
  EXPECT_EQ(capture.Console().Texts(),
            (std::vector<std::string>{"警告: 索引文件是一个目录，将保持原样: " + index.string()}));
  EXPECT_TRUE(fs::is_directory(index));
  EXPECT_EQ(test::StateOf(index / "kept.txt").bytes, "the user's");
  EXPECT_EQ(test::EntriesIn(packs), 2u);
}

#ifndef _WIN32
// The rescan found a new pack and would save: a catalogue that the user may not write (their
// own read-only file, or another user's) keeps its bytes, inode, owner and mode, and the
// warning gives the file system's reason.
TEST(CatalogueFileTest, ACatalogueTheUserMayNotWriteStaysAsItWas) {
  if (!test::AsUnprivilegedUser([] { return std::string(); })) {
    GTEST_SKIP() << "root's rights cannot be given up in this environment";
  }
  const struct {
    const char* what;
    bool users_own;
    fs::perms mode;
  } cases[] = {
      {"read-only", true, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read},
      {"another user's", false,
       fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.users_own && !test::RunsAsRoot()) continue;  // no other user's file can be made
    const test::UnprivilegedFolder packs;
    const fs::path index = packs.Path() / PackManager::kIndexFileName;
    // Written by hand, with a note of the user's own that a rewrite would drop.
    std::ofstream(index) << R"({"version":1,"note":"mine","devices":{}})";
    fs::permissions(index, c.mode);
    if (c.users_own) test::UnprivilegedFolder::GiveToUser(index);
    WritePack(packs.Path() / "One.pack", "DEV_A");
    const test::FileState before = test::StateOf(index);

    const auto outcome = test::AsUnprivilegedUser([&] {
      ScopedLogCapture capture;
      const PackManager manager(packs.Path(), kBuiltIns);
      return std::string(manager.TargetExists("DEV_A") ? "usable\n" : "lost\n") +
             Joined(capture.Console().Texts());
    });

    EXPECT_EQ(outcome, "usable\n警告: 无法保存索引文件: Cannot write file '" + index.string() +
                           "': " + kPermissionDenied + "\n");
    EXPECT_EQ(test::StateOf(index), before);
    EXPECT_EQ(test::EntriesIn(packs.Path()), 2u) << "no temporary file is left";
  }
}
#endif

}  // namespace
}  // namespace ostrella
