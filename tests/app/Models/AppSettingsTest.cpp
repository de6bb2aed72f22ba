/*
 * Tests loading and saving AppSettings as JSON in a temporary folder, which the fixture points
 * AppSettings at through ScopedFilePath. The tests cover the defaults and the exact compact text a
 * save writes, the escaping of strings, and the round trip of extreme values. They also cover how
 * strictly the reader treats a file, and a save whose flush fails. On builds other than Windows, a
 * replacement fsync lets that last test make the flush fail with ENOSPC.
 */
#include "app/Models/AppSettings.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/Utils/PathUtils.h"
#include "tests/app/common/Printers.h"

#ifndef _WIN32
#include <sys/syscall.h>
#include <unistd.h>

// Every fsync of this test program comes here first (a definition in the program takes
// precedence over the C library's), so that a test can fail it as a full disk would.
namespace ostrella {
namespace {
// Set only by the failed-save test, which clears it again right after its Save so later saves
// flush normally.
bool g_fail_fsync = false;
}  // namespace
}  // namespace ostrella

// The real flush goes through syscall rather than a call to fsync, which would reach this
// definition again.
extern "C" int fsync(int descriptor) {
  if (ostrella::g_fail_fsync) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fsync, descriptor));
}
#endif

namespace ostrella {

// Lets gtest print AppSettings in failure messages. An absent optional prints as absent, so it can
// be told apart from an empty string, which prints as two quotes.
void PrintTo(const AppSettings& s, std::ostream* out) {
  const auto text = [](const std::optional<QString>& value) {
    return value ? '"' + value->toStdString() + '"' : std::string("absent");
  };
  *out << '{' << text(s.SelectedTarget) << ", " << s.SelectedInterfaceIndex << ", "
       << s.SelectedSpeedIndex << ", " << text(s.SelectedFilePath) << ", " << text(s.ProgramAddress)
       << '}';
}

namespace {

namespace fs = std::filesystem;
using namespace Qt::StringLiterals;

class AppSettingsTest : public testing::Test {
 protected:
  // The file's path inside the test's temporary folder, converted from UTF-8.
  fs::path Path() const { return Utf8ToPath(folder_.filePath("settings.json").toStdString()); }

  void WriteFile(const std::string& bytes) const {
    std::ofstream(Path(), std::ios::binary) << bytes;
  }

  std::string ReadFile() const {
    std::ifstream file(Path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  QTemporaryDir folder_;
  // Declared after folder_ because members are built in order, and Path() needs folder_ to exist
  // when this initializer runs.
  AppSettings::ScopedFilePath path_{Path()};
};

// Absent texts are written as null, and the object takes a single line with no spaces.
TEST_F(AppSettingsTest, WithoutAFileTheDefaultsAreLoadedAndWrittenAsOneCompactLine) {
  const AppSettings loaded = AppSettings::Load();
  EXPECT_EQ(loaded, AppSettings());
  EXPECT_EQ(loaded.SelectedTarget, std::nullopt);
  EXPECT_EQ(loaded.SelectedInterfaceIndex, 0);
  EXPECT_EQ(loaded.SelectedSpeedIndex, 3);
  EXPECT_EQ(loaded.SelectedFilePath, std::nullopt);
  EXPECT_EQ(loaded.ProgramAddress, QString("0x8000000"));

  loaded.Save();
  EXPECT_EQ(ReadFile(),
            R"({"SelectedTarget":null,"SelectedInterfaceIndex":0,"SelectedSpeedIndex":3,)"
            R"("SelectedFilePath":null,"ProgramAddress":"0x8000000"})");
}

TEST_F(AppSettingsTest, TextsAreEscapedAsTheWebSafeEncoderDoes) {
  std::string printable;  // every printable ASCII character that needs no escape
  // Collects 0x20 to 0x7E minus the eight characters the encoder escapes; the first case expects
  // these written unchanged.
  for (char c = 0x20; c < 0x7F; ++c) {
    if (std::string_view("\"&'+<>`\\").find(c) == std::string_view::npos) printable += c;
  }
  const struct {
    QString text;
    std::string written;
  } cases[] = {
      {QString::fromStdString(printable), printable},
      {R"("&'+<>`)", R"(\u0022\u0026\u0027\u002B\u003C\u003E\u0060)"},
      {"\\\b\f\n\r\t", R"(\\\b\f\n\r\t)"},
      {QString(QChar(0x00)) + QChar(0x01) + QChar(0x1F) + QChar(0x7F),
       R"(\u0000\u0001\u001F\u007F)"},
      {u"D:\\固件\\é"_s, R"(D:\\\u56FA\u4EF6\\\u00E9)"},
      {u"\U0001F600"_s, R"(\uD83D\uDE00)"},
      {QString(QChar(0xD83D)) + 'x', R"(\uFFFDx)"},
  };
  for (const auto& c : cases) {
    AppSettings settings;
    settings.SelectedFilePath = c.text;
    settings.Save();
    EXPECT_EQ(ReadFile(), R"({"SelectedTarget":null,"SelectedInterfaceIndex":0,)"
                          R"("SelectedSpeedIndex":3,"SelectedFilePath":")" +
                              c.written + R"(","ProgramAddress":"0x8000000"})")
        << c.written;
  }
}

// Both ends of the int range, an empty path and control characters come back unchanged. An absent
// ProgramAddress comes back absent rather than as the default address.
TEST_F(AppSettingsTest, SavedChoicesLoadBackUnchanged) {
  const AppSettings cases[] = {
      {.SelectedTarget = u"STM32F103RC"_s,
       .SelectedInterfaceIndex = -1,
       .SelectedSpeedIndex = 2147483647,
       .SelectedFilePath = u"/home/用户/固件 \"v1\" & <new>.hex"_s,
       .ProgramAddress = std::nullopt},
      {.SelectedTarget = std::nullopt,
       .SelectedInterfaceIndex = -2147483647 - 1,
       .SelectedSpeedIndex = 0,
       .SelectedFilePath = u""_s,
       .ProgramAddress = u"not hex \U0001F600\n"_s},
  };
  for (const AppSettings& saved : cases) {
    saved.Save();
    EXPECT_EQ(AppSettings::Load(), saved);
  }
}

TEST_F(AppSettingsTest, AFileIsReadByTheRulesOfTheStoredFormat) {
  const AppSettings defaults;
  const struct {
    const char* content;
    AppSettings expected;
  } cases[] = {
      {R"({"SelectedSpeedIndex":1})", {.SelectedSpeedIndex = 1}},
      {R"({"selectedSpeedIndex":1})", defaults},
      {R"({"SelectedTarget":"F1","Extra":[1,{"SelectedSpeedIndex":"x"}],"SelectedSpeedIndex":2})",
       {.SelectedTarget = u"F1"_s, .SelectedSpeedIndex = 2}},
      {R"({"SelectedTarget":"F1","SelectedSpeedIndex":"1"})", defaults},
      {R"({"SelectedTarget":"F1","SelectedSpeedIndex":1.0})", defaults},
      {R"({"SelectedTarget":"F1","SelectedSpeedIndex":2147483648})", defaults},
      {R"({"SelectedSpeedIndex":-2147483648})", {.SelectedSpeedIndex = -2147483647 - 1}},
      {R"({"SelectedTarget":"F1","SelectedInterfaceIndex":null})", defaults},
      {R"({"SelectedTarget":"F1","SelectedInterfaceIndex":true})", defaults},
      {R"({"SelectedTarget":7})", defaults},
      {R"({"SelectedTarget":"F1","ProgramAddress":null})",
       {.SelectedTarget = u"F1"_s, .ProgramAddress = std::nullopt}},
      {R"({"SelectedSpeedIndex":1,"SelectedSpeedIndex":2})", {.SelectedSpeedIndex = 2}},
      {R"({"SelectedSpeedIndex":"1","SelectedSpeedIndex":2})", defaults},
      {R"({"SelectedTarget":"F1"/* why */})", defaults},
      {"// why\n{\"SelectedTarget\":\"F1\"}", defaults},
      {R"({"SelectedTarget":"F1",})", defaults},
      {R"({"SelectedTarget":"F1"} x)", defaults},
      {R"({"SelectedTarget":"F1"}{})", defaults},
      {R"({"SelectedTarget":"F1")", defaults},
      {"\xEF\xBB\xBF{\"SelectedTarget\":\"F1\"}", {.SelectedTarget = u"F1"_s}},
      {" \r\n\t{\"SelectedTarget\":\"F1\"}\r\n", {.SelectedTarget = u"F1"_s}},
      {"null", defaults},
      {R"([{"SelectedTarget":"F1"}])", defaults},
      {R"("F1")", defaults},
      {"", defaults},
  };
  for (const auto& c : cases) {
    WriteFile(c.content);
    EXPECT_EQ(AppSettings::Load(), c.expected) << c.content;
  }

  // A byte-order mark of another Unicode form is honoured too.
  const QString text = uR"({"SelectedTarget":"固件"})"_s;
  // An FF FE mark followed by the text's raw UTF-16 code units, two bytes each, hence size() * 2.
  std::string utf16 = "\xFF\xFE";
  utf16.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
  WriteFile(utf16);
  EXPECT_EQ(AppSettings::Load(), AppSettings{.SelectedTarget = u"固件"_s});
}

TEST_F(AppSettingsTest, AnUnreadableFileGivesTheDefaults) {
  // A folder at the file's path cannot be read as a file, yet Load still returns the defaults and
  // raises nothing.
  fs::create_directory(Path());
  EXPECT_EQ(AppSettings::Load(), AppSettings());
}

#ifndef _WIN32
TEST_F(AppSettingsTest, AFailedSaveKeepsTheOldFileWholeAndRaisesNothing) {
  const AppSettings old{.SelectedTarget = u"STM32L471RGTx"_s, .SelectedSpeedIndex = 1};
  old.Save();
  const std::string before = ReadFile();

  // From here until the flag is cleared, every fsync fails as on a full disk, so the new settings
  // cannot be flushed.
  g_fail_fsync = true;
  AppSettings changed = old;
  changed.SelectedTarget = u"STM32F103RC"_s;
  EXPECT_NO_THROW(changed.Save());
  g_fail_fsync = false;

  // Equal bytes show that the changed target never reached the file.
  EXPECT_EQ(ReadFile(), before);
  EXPECT_EQ(AppSettings::Load(), old);
  // Nothing is left beside it either.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path().parent_path()), fs::directory_iterator()),
            1);
}
#endif

}  // namespace
}  // namespace ostrella
