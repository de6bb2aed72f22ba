// "settings.json" where it cannot be used as it is: a file that does not read as settings is
// not lost to the next save, a folder of that name stays, and a file the user may not write
// stays as it was. Each costs one warning in the log and nothing on the screen.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/Models/AppSettings.h"
#include "tests/app/common/Printers.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/common/Unprivileged.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

// The system's own words for the failures, in whatever language it speaks them here.
const std::string kPermissionDenied = std::generic_category().message(EACCES);
const std::string kIsADirectory = std::generic_category().message(EISDIR);
using namespace Qt::StringLiterals;

const AppSettings kChosen{.SelectedTarget = u"STM32L471RGTx"_s,
                          .SelectedSpeedIndex = 1,
                          .SelectedFilePath = u"/home/user/firmware.hex"_s};

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The messages of the warnings that AppSettings logged.
std::vector<std::string> WarningsIn(const CapturingConsole& console) {
  static const std::string kMarker = "WARN  [AppSettings] ";
  std::vector<std::string> warnings;
  for (const std::string& line : console.Texts()) {
    const size_t at = line.find(kMarker);
    if (at != std::string::npos) warnings.push_back(line.substr(at + kMarker.size()));
  }
  return warnings;
}

class SettingsFileTest : public testing::Test {
 protected:
  fs::path Path() const { return dir_.Path() / "settings.json"; }
  fs::path Backup() const { return dir_.Path() / "settings.json.bak"; }
  std::vector<std::string> Warnings() {
    std::vector<std::string> warnings = WarningsIn(capture_.Console());
    capture_.Console().Clear();
    return warnings;
  }

  test::TempDir dir_;
  AppSettings::ScopedFilePath path_{Path()};
  ScopedLogCapture capture_;
};

TEST_F(SettingsFileTest, AnUnusableFileGivesTheDefaultsWithOneWarningAndIsKeptByTheFirstSave) {
  const struct {
    const char* what;
    std::string bytes;
    std::string why;
  } cases[] = {
      {"broken JSON", R"({"SelectedTarget":"STM32F103RC","SelectedSpeedIndex":1,)",
       "parse error at line 1, column 56"},
      {"a string for an index", R"({"SelectedTarget":"STM32F103RC","SelectedSpeedIndex":"1"})",
       R"(the value of "SelectedSpeedIndex" is not a 32-bit integer)"},
      {"a number for a text", R"({"SelectedTarget":7})",
       R"(the value of "SelectedTarget" is not a string or null)"},
      {"an index past 32 bits", R"({"SelectedTarget":"F1","SelectedInterfaceIndex":2147483648})",
       R"(the value of "SelectedInterfaceIndex" is not a 32-bit integer)"},
      {"an empty file", "", "parse error at line 1, column 1"},
      {"an array", R"(["STM32F103RC"])", "the settings are not a JSON object"},
      {"a comment", "{\"SelectedTarget\":\"F1\"} // mine", "parse error at line 1, column 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(Path(), c.bytes);
    WriteBytes(Backup(), "an older backup");

    EXPECT_EQ(AppSettings::Load(), AppSettings());
    const std::vector<std::string> warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(
        warnings[0].starts_with("无法读取设置文件 '" + Path().string() + "'，使用默认设置: "))
        << warnings[0];
    EXPECT_NE(warnings[0].find(c.why), std::string::npos) << warnings[0];

    kChosen.Save();
    EXPECT_EQ(test::StateOf(Backup()).bytes, c.bytes) << "the old bytes, in place of the older";
    EXPECT_EQ(AppSettings::Load(), kChosen);
    EXPECT_EQ(Warnings(), std::vector<std::string>());

    // The next save replaces a file that reads well: the backup of the lost one stays.
    AppSettings changed = kChosen;
    changed.SelectedSpeedIndex = 2;
    changed.Save();
    EXPECT_EQ(test::StateOf(Backup()).bytes, c.bytes);
    EXPECT_EQ(AppSettings::Load(), changed);
  }
}

TEST_F(SettingsFileTest, AFileThatReadsWellGetsNoBackupAndNoWarning) {
  for (const std::string bytes : {R"({"SelectedSpeedIndex":0,"Unknown":[1]})", "null"}) {
    SCOPED_TRACE(bytes);
    WriteBytes(Path(), bytes);
    AppSettings::Load();
    kChosen.Save();
    EXPECT_EQ(AppSettings::Load(), kChosen);
    EXPECT_FALSE(fs::exists(Backup()));
    EXPECT_EQ(Warnings(), std::vector<std::string>());
  }
}

TEST_F(SettingsFileTest, AFolderNamedSettingsJsonStaysAsItIs) {
  fs::create_directory(Path());
  WriteBytes(Path() / "kept.txt", "the user's");

  EXPECT_EQ(AppSettings::Load(), AppSettings());
  EXPECT_EQ(Warnings(), std::vector<std::string>{"无法读取设置文件 '" + Path().string() +
                                                 "'，使用默认设置: Cannot open file '" +
                                                 Path().string() + "': " + kIsADirectory});
  kChosen.Save();
  EXPECT_EQ(Warnings(), std::vector<std::string>{"无法保存设置文件: Cannot write file '" +
                                                 Path().string() + "': " + kIsADirectory});
  EXPECT_TRUE(fs::is_directory(Path()));
  EXPECT_EQ(test::StateOf(Path() / "kept.txt").bytes, "the user's");
  EXPECT_EQ(test::EntriesIn(dir_.Path()), 1u) << "no backup, no temporary file";
}

#ifndef _WIN32
// A settings file the user may not write (made read-only to keep a key added by hand, or left
// by another user) keeps its bytes, inode, owner and mode, and gets no backup either; one that
// the user may not read cannot be kept, so it is not replaced.
TEST_F(SettingsFileTest, AFileTheUserMayNotWriteOrKeepStaysAsItWas) {
  if (!test::AsUnprivilegedUser([] { return std::string(); })) {
    GTEST_SKIP() << "root's rights cannot be given up in this environment";
  }
  using fs::perms;
  const std::string kUsable = R"({"SelectedTarget":"F1","MyNote":"added by hand"})";
  const struct {
    const char* what;
    std::string bytes;
    bool users_own;
    perms mode;
    const char* failure;
  } cases[] = {
      {"read-only", kUsable, true, perms::owner_read | perms::others_read, "Cannot write file"},
      {"read-only and unusable", "{broken", true, perms::owner_read, "Cannot write file"},
      {"another user's", kUsable, false,
       perms::owner_read | perms::owner_write | perms::others_read, "Cannot write file"},
      {"write-only and unusable", "{broken", true, perms::owner_write, "Cannot open file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.users_own && !test::RunsAsRoot()) continue;  // no other user's file can be made
    const test::UnprivilegedFolder folder;
    const fs::path path = folder.Path() / "settings.json";
    WriteBytes(path, c.bytes);
    fs::permissions(path, c.mode);
    if (c.users_own) test::UnprivilegedFolder::GiveToUser(path);
    const test::FileState before = test::StateOf(path);

    const auto warnings = test::AsUnprivilegedUser([&] {
      const AppSettings::ScopedFilePath settings_file(path);
      ScopedLogCapture capture;
      kChosen.Save();
      std::string text;
      for (const std::string& warning : WarningsIn(capture.Console())) text += warning + "\n";
      return text;
    });

    EXPECT_EQ(warnings, "无法保存设置文件: " + std::string(c.failure) + " '" + path.string() +
                            "': " + kPermissionDenied + "\n");
    EXPECT_EQ(test::StateOf(path), before);
    EXPECT_EQ(test::EntriesIn(folder.Path()), 1u) << "no backup, no temporary file";
  }
}
#endif

}  // namespace
}  // namespace ostrella
