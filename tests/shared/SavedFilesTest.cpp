// Save As writes a chip read as raw bytes (AtomicFile) or as Intel HEX (IntelHexWriter). Both
// replace a file through a temporary file and a rename, which needs only the folder's rights:
// these tests check, as a user whom the file system holds to its rights, that a file this user
// may not write stays exactly as it was.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/Utils/Exceptions.h"
#include "shared/AtomicFile.h"
#include "shared/IntelHexWriter.h"
#include "tests/common/Unprivileged.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

// The system's own words for the failure, in whatever language it speaks them here.
const std::string kPermissionDenied = std::generic_category().message(EACCES);

const std::vector<uint8_t> kNewBytes = {0x01, 0x02, 0x03};

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The user's save of `path`: "" when it succeeded, else the message of its failure.
using Save = std::function<void(const fs::path& path)>;

std::string SaveAsUser(const Save& save, const fs::path& path) {
  const auto outcome = test::AsUnprivilegedUser([&] {
    try {
      save(path);
      return std::string();
    } catch (const IoError& e) {
      return e.Message();
    }
  });
  if (!outcome) return "<root's rights could not be given up>";
  return *outcome;
}

class SavedFilesTest : public ::testing::Test {
 protected:
  // Saving over each kind of file the user may not write fails with the file system's error
  // for the path the user chose and changes nothing; the user's own writable file, and a link
  // to it, are replaced as before.
  void ExpectRefusedWhereTheUserMayNotWrite(const Save& save) {
    if (!test::AsUnprivilegedUser([] { return std::string(); })) {
      GTEST_SKIP() << "root's rights cannot be given up in this environment";
    }
    const struct {
      const char* what;
      fs::perms mode;
      bool users_own;
      bool through_link;
      bool refused;
    } cases[] = {
        {"read-only", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, true,
         false, true},
        {"read-only, through a link", fs::perms::owner_read, true, true, true},
        {"another user's", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
         false, false, true},
        {"the user's own", fs::perms::owner_read | fs::perms::owner_write, true, false, false},
        {"the user's own, through a link", fs::perms::owner_read | fs::perms::owner_write, true,
         true, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      if (!c.users_own && !test::RunsAsRoot()) continue;  // no other user's file can be made
      const test::UnprivilegedFolder folder;
      const fs::path file = folder.Path() / "dump.bin";
      WriteText(file, "the user's earlier image");
      fs::permissions(file, c.mode);
      if (c.users_own) test::UnprivilegedFolder::GiveToUser(file);
      fs::path chosen = file;
      if (c.through_link) {
        chosen = folder.Path() / "latest.bin";
        fs::create_symlink("dump.bin", chosen);
        test::UnprivilegedFolder::GiveToUser(chosen);
      }
      const test::FileState before = test::StateOf(file);
      const size_t entries = test::EntriesIn(folder.Path());

      const std::string failure = SaveAsUser(save, chosen);

      if (c.refused) {
        EXPECT_EQ(failure, "Cannot write file '" + chosen.string() + "': " + kPermissionDenied);
        EXPECT_EQ(test::StateOf(file), before);
      } else {
        EXPECT_EQ(failure, "");
        EXPECT_NE(test::StateOf(file).bytes, before.bytes);
      }
      EXPECT_EQ(test::EntriesIn(folder.Path()), entries) << "no temporary file is left";
      if (c.through_link) {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(chosen)));
      }
    }
  }
};

TEST_F(SavedFilesTest, ARawSaveLeavesAFileTheUserMayNotWriteAsItWas) {
  ExpectRefusedWhereTheUserMayNotWrite(
      [](const fs::path& path) { AtomicFile::WriteAll(path, kNewBytes); });
}

TEST_F(SavedFilesTest, AHexSaveLeavesAFileTheUserMayNotWriteAsItWas) {
  ExpectRefusedWhereTheUserMayNotWrite(
      [](const fs::path& path) { IntelHexWriter().SaveToHexFile(0x08000000, kNewBytes, path); });
}

}  // namespace
}  // namespace ostrella
#endif
