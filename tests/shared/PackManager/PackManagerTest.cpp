/*
 * Tests that constructing a PackManager scans its packs folder, merges the result with any
 * existing index file, saves that file only when its bytes would change, and reports problems as
 * console warnings rather than failures. Each test builds zip packs in a fresh temporary folder,
 * constructs one or more managers over it with three built-in names, and then checks the in-memory
 * entries, the bytes and timestamps on disk, and the captured console lines. Calling Make again
 * stands for a later run that rescans the folder and reads back what the earlier manager saved.
 * Tests that need symbolic links or byte file names run only off Windows.
 */
#include "shared/PackManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/Targets/Packs/PackExtracter.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/PathUtils.h"
#include "tests/Targets/Packs/TestElfWriter.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Description;

// Passed to every manager the fixture makes. GetAllTargets is expected to merge these names with
// the pack devices, sorted and each listed once, while the index itself never stores them.
const std::vector<std::string> kBuiltIns{"STM32F103RC", "STM32L471RGTx", "STM32L471VGTx"};

// Each name becomes a device with one IROM1 memory inside a single family. For example, {"A"}
// gives <family Dfamily="F"><device Dname="A"><memory .../></device></family>. Names are pasted in
// unescaped, so they must be plain XML text.
std::string Devices(const std::vector<std::string>& names, const std::string& family = "F") {
  std::string text = "<family Dfamily=\"" + family + "\">";
  for (const auto& name : names) {
    text += "<device Dname=\"" + name +
            "\"><memory id=\"IROM1\" start=\"0x08000000\" size=\"0x1000\"/></device>";
  }
  return text + "</family>";
}

// Reads the whole file as raw bytes, so comparisons include whitespace exactly as written.
std::string ReadText(const fs::path& path) {
  const auto bytes = test::ReadFileBytes(path);
  return {bytes.begin(), bytes.end()};
}

// Binary mode with truncation writes the exact bytes, with no newline translation, so a later
// ReadText can compare them unchanged.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class PackManagerTest : public ::testing::Test {
 protected:
  fs::path Packs() const { return dir_.Path() / "packs"; }
  fs::path IndexFile() const { return Packs() / "targets_index.json"; }

  // The archive always holds one description named ACME.Test.pdsc, whatever the pack's file name.
  // The vendor and family only change the description's texts.
  void WritePack(const std::string& file, const std::vector<std::string>& names,
                 const std::string& vendor = "ACME", const std::string& family = "F") {
    fs::create_directories(Packs());
    test::WriteZip(Packs() / file,
                   {{"ACME.Test.pdsc", Bytes(Description(Devices(names, family), vendor))}});
  }

  // A fresh manager rescans the folder, merges the index file and may rewrite it, so repeated
  // calls act like restarts.
  PackManager Make() { return PackManager(Packs(), kBuiltIns); }

  // Keeps the iteration order of Index().Devices, which the tests expect to be sorted, so DEV_A
  // comes before DEV_B.
  std::vector<std::string> Names(const PackManager& manager) {
    std::vector<std::string> names;
    for (const auto& [name, info] : manager.Index().Devices) names.push_back(name);
    return names;
  }

  test::TempDir dir_;
  // Collects console lines for the fixture's lifetime. The tests count them, so each expected
  // warning appears exactly once.
  ScopedLogCapture capture_;
};

// With no packs, the folder is created but no index file is saved and no warning is printed.
TEST_F(PackManagerTest, MissingFolderIsCreatedAndNothingIsWritten) {
  const PackManager manager = Make();
  EXPECT_TRUE(fs::is_directory(Packs()));
  EXPECT_FALSE(fs::exists(IndexFile()));
  EXPECT_TRUE(manager.Index().Devices.Empty());
  EXPECT_EQ(manager.PacksDirectory(), Packs());
  EXPECT_EQ(manager.IndexFilePath(), IndexFile());
  EXPECT_EQ(manager.GetAllTargets(), kBuiltIns);
  EXPECT_TRUE(capture_.Console().Texts().empty());
}

TEST_F(PackManagerTest, NestedMissingFolderIsCreated) {
  const PackManager manager(dir_.Path() / "a" / "b" / "packs", kBuiltIns);
  EXPECT_TRUE(fs::is_directory(dir_.Path() / "a" / "b" / "packs"));
}

TEST_F(PackManagerTest, PacksAreCataloguedAndAnUnchangedFolderLeavesTheFileAlone) {
  WritePack("One.pack", {"DEV_A", "DEV_B"});
  {
    const PackManager manager = Make();
    EXPECT_EQ(Names(manager), (std::vector<std::string>{"DEV_A", "DEV_B"}));
    EXPECT_EQ(manager.Index().Devices.Find("DEV_A")->PackFileName, "One.pack");
  }
  const std::string written = ReadText(IndexFile());
  // The saved form begins with version 1 and a devices object keyed by device name, where each
  // entry repeats its name as deviceName.
  EXPECT_TRUE(written.starts_with(R"({"version":1,"devices":{"DEV_A":{"deviceName":"DEV_A")"));

  // Same contents in another layout: a rescan that changes nothing must not rewrite it.
  const std::string relaid = " \n" + written + "\n";
  // Leading and trailing whitespace changes the bytes but not the parsed content. The rescan finds
  // nothing new, so the relaid text must survive untouched.
  WriteText(IndexFile(), relaid);
  const PackManager again = Make();
  EXPECT_EQ(Names(again), (std::vector<std::string>{"DEV_A", "DEV_B"}));
  EXPECT_EQ(ReadText(IndexFile()), relaid);
  // The directory must hold only One.pack and the index file, which shows the save left no
  // temporary file behind.
  EXPECT_TRUE(capture_.Console().Texts().empty());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(Packs()), fs::directory_iterator()), 2);
}

// Each case replaces the index file and makes a manager. Unparsable content, an unknown version
// and a wrongly typed field each give one warning. A JSON null and the old flat name-to-pack form
// are taken silently. Every case ends rebuilt from the pack and saved.
TEST_F(PackManagerTest, CatalogueFileVariants) {
  const struct {
    const char* what;
    std::string text;
    bool warns;
  } cases[] = {
      {"null", "null", false},
      {"version 2", R"({"version":2,"devices":{}})", true},
      {"wrong type", R"({"version":1,"devices":{"X":{"fpu":"no"}}})", true},
      {"invalid json", "{\"version\":1,", true},
      {"old flat form", R"({"DEV_A":"One.pack"})", false},
  };
  WritePack("One.pack", {"DEV_A"});
  for (const auto& c : cases) {
    // Clearing per case makes the line count below apply only to this construction.
    capture_.Console().Clear();
    WriteText(IndexFile(), c.text);
    const PackManager manager = Make();
    EXPECT_EQ(Names(manager), std::vector<std::string>{"DEV_A"}) << c.what;
    const auto lines = capture_.Console().Texts();
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      // Only the fixed prefix is checked, since the rest of the line carries the parser's own
      // message.
      EXPECT_TRUE(lines[0].starts_with("警告: 无法解析索引文件，将重新创建: ")) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.what;
    }
    // Rebuilt from the pack and saved.
    EXPECT_TRUE(ReadText(IndexFile()).starts_with(R"({"version":1,"devices":{"DEV_A":)")) << c.what;
  }
}

TEST_F(PackManagerTest, UnknownPropertiesAreDroppedOnTheNextSave) {
  WritePack("One.pack", {"DEV_A"});
  fs::create_directories(Packs());
  WriteText(
      IndexFile(),
      R"({"version":1,"note":"x","devices":{"DEV_A":{"deviceName":"DEV_A","packFileName":"One.pack",)"
      R"("vendor":"Kept","colour":"red","memories":[{"id":"M","shape":1}]}}})");
  // The second pack arrives after the index was written, so the rescan has a real change and must
  // save. That save is what drops note, colour and shape.
  WritePack("Two.pack", {"DEV_C"});
  const PackManager manager = Make();
  // DEV_A is kept as the file had it: same name, same pack.
  EXPECT_EQ(manager.Index().Devices.Find("DEV_A")->Vendor, "Kept");
  const std::string text = ReadText(IndexFile());
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_EQ(text.find("shape"), std::string::npos);
  EXPECT_NE(text.find("\"Kept\""), std::string::npos);
  EXPECT_NE(text.find("DEV_C"), std::string::npos);
}

TEST_F(PackManagerTest, DeletedPackLeavesTheCatalogueAndEntriesOutsideTheFolderGo) {
  WritePack("One.pack", {"DEV_A"});
  WritePack("Two.pack", {"DEV_B"});
  // The first build saves an index listing both packs. The rescan after Two.pack is removed must
  // drop DEV_B from memory and from the file.
  Make();
  fs::remove(Packs() / "Two.pack");
  const PackManager manager = Make();
  EXPECT_EQ(Names(manager), std::vector<std::string>{"DEV_A"});
  EXPECT_EQ(ReadText(IndexFile()).find("DEV_B"), std::string::npos);

  // A hand-edited entry that names a pack outside the folder cannot survive the rescan.
  WriteText(IndexFile(), R"({"devices":{"EVIL":{"packFileName":"../One.pack"},)"
                         R"("DEV_A":{"deviceName":"DEV_A","packFileName":"One.pack"}}})");
  // EVIL names a path outside the folder, so the rescan cannot keep it, while the well-formed
  // DEV_A entry stays.
  const PackManager edited = Make();
  EXPECT_FALSE(edited.TargetExists("EVIL"));
  EXPECT_TRUE(edited.TargetExists("DEV_A"));
}

TEST_F(PackManagerTest, PackRenamedInCaseIsRecatalogued) {
  WritePack("One.pack", {"DEV_A"});
  Make();
  // Only the letter case changes. The entry and the saved file must follow the new spelling, so
  // the name is not compared case-insensitively when matching entries to packs.
  fs::rename(Packs() / "One.pack", Packs() / "ONE.PACK");
  const PackManager manager = Make();
  EXPECT_EQ(manager.Index().Devices.Find("DEV_A")->PackFileName, "ONE.PACK");
  EXPECT_NE(ReadText(IndexFile()).find("\"ONE.PACK\""), std::string::npos);
}

// An archive that cannot be opened costs one warning naming the file, and the good pack beside it
// is still catalogued.
TEST_F(PackManagerTest, CorruptPackBesideAGoodOne) {
  WritePack("Good.pack", {"DEV_A"});
  WriteText(Packs() / "Bad.pack", "not a zip archive");
  const PackManager manager = Make();
  EXPECT_EQ(Names(manager), std::vector<std::string>{"DEV_A"});
  const auto lines = capture_.Console().Texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("警告: 无法处理pack文件 Bad.pack: ")) << lines[0];

  // A pack that breaks later keeps the entries it had.
  WriteText(Packs() / "Good.pack", "damaged");
  // Good.pack can no longer be read, so DEV_A comes from the index saved by the construction
  // before.
  const PackManager later = Make();
  EXPECT_EQ(Names(later), std::vector<std::string>{"DEV_A"});
}

// Only files directly in the folder with a .pack extension in any case are read. .zip, .pack.bak,
// a pack in a subfolder and a directory named folder.pack are all ignored.
TEST_F(PackManagerTest, OnlyPackFilesDirectlyInTheFolderAreRead) {
  WritePack("Upper.PACK", {"DEV_UPPER"});
  WritePack("other.zip", {"DEV_ZIP"});
  WritePack("x.pack.bak", {"DEV_BAK"});
  fs::create_directories(Packs() / "sub");
  test::WriteZip(Packs() / "sub" / "Nested.pack",
                 {{"a.pdsc", Bytes(Description(Devices({"DEV_NESTED"})))}});
  fs::create_directories(Packs() / "folder.pack");
  const PackManager manager = Make();
  EXPECT_EQ(Names(manager), std::vector<std::string>{"DEV_UPPER"});
}

// b.pack is written first but still wins SHARED, which shows the winner is chosen by file-name
// order, not by creation order.
TEST_F(PackManagerTest, DeviceInTwoPacksGoesToTheLaterPackByName) {
  WritePack("b.pack", {"SHARED", "ONLY_B"});
  WritePack("a.pack", {"SHARED", "ONLY_A"});
  const PackManager manager = Make();
  EXPECT_EQ(manager.Index().Devices.Find("SHARED")->PackFileName, "b.pack");
  EXPECT_EQ(manager.GetTargetInfo("SHARED").PackFileName, "b.pack");
}

// STM32F103RC is both built-in and in St.pack. GetAllTargets lists it once, and GetTargetInfo
// reports it as built-in with no pack file name.
TEST_F(PackManagerTest, BuiltInNamesAreListedOnceAndWin) {
  WritePack("St.pack", {"STM32F103RC", "STM32F103ZE"});
  const PackManager manager = Make();
  EXPECT_EQ(manager.GetAllTargets(), (std::vector<std::string>{"STM32F103RC", "STM32F103ZE",
                                                               "STM32L471RGTx", "STM32L471VGTx"}));
  const auto built_in = manager.GetTargetInfo("STM32F103RC");
  EXPECT_TRUE(built_in.IsBuiltIn);
  EXPECT_FALSE(built_in.PackFileName);
  const auto pack = manager.GetTargetInfo("STM32F103ZE");
  EXPECT_FALSE(pack.IsBuiltIn);
  EXPECT_EQ(pack.PackFileName, "St.pack");
  EXPECT_TRUE(manager.TargetExists("STM32L471VGTx"));
  // The catalogue itself never stores the built-in names it lacks.
  EXPECT_FALSE(manager.Index().Devices.Contains("STM32L471VGTx"));
}

// Lower case, a prefix, an extension and the empty string all miss. A miss yields info that is
// neither built-in nor tied to a pack.
TEST_F(PackManagerTest, LookupsAreExactAndCaseSensitive) {
  WritePack("St.pack", {"STM32F103ZE"});
  const PackManager manager = Make();
  EXPECT_TRUE(manager.TargetExists("STM32F103ZE"));
  for (const char* name : {"stm32f103ze", "STM32F103Z", "STM32F103ZEx", "stm32f103rc", ""}) {
    EXPECT_FALSE(manager.TargetExists(name)) << name;
    const auto info = manager.GetTargetInfo(name);
    EXPECT_FALSE(info.IsBuiltIn) << name;
    EXPECT_FALSE(info.PackFileName) << name;
  }
}

// The expected orders ignore letter case. "alpha" and "Alpha" tie on vendor, so the family
// decides, and names run a9 before B1 before b2. Device infos sort by vendor, then family, then
// name.
TEST_F(PackManagerTest, ListsAreSortedByTheUsersTextOrder) {
  WritePack("1.pack", {"b2", "B1", "a9"}, "beta", "Fam Z");
  WritePack("2.pack", {"z1"}, "Alpha", "Fam B");
  WritePack("3.pack", {"c1", "A1"}, "alpha", "Fam A");
  const PackManager manager = Make();
  std::vector<std::string> order;
  for (const DeviceInfo& device : manager.GetAllDeviceInfos()) {
    order.push_back(device.Vendor + "/" + device.Family + "/" + device.DeviceName);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"alpha/Fam A/A1", "alpha/Fam A/c1", "Alpha/Fam B/z1",
                                             "beta/Fam Z/a9", "beta/Fam Z/B1", "beta/Fam Z/b2"}));
  EXPECT_EQ(manager.GetAllTargets(),
            (std::vector<std::string>{"A1", "a9", "B1", "b2", "c1", "STM32F103RC", "STM32L471RGTx",
                                      "STM32L471VGTx", "z1"}));
}

#ifndef _WIN32
// The catalogue is a link to a file in a folder that does not exist: there is nothing to read,
// and the save cannot create it there.
TEST_F(PackManagerTest, SaveFailureWarnsAndConstructionSucceeds) {
  // The dangling link means there is nothing to read, and the save cannot create its target, so
  // construction gives one save warning and keeps the scanned entries.
  WritePack("One.pack", {"DEV_A"});
  // The link target's folder does not exist. The test checks below that the save neither replaces
  // the link nor creates that folder.
  fs::create_symlink("../missing/catalogue.json", IndexFile());
  const PackManager manager = Make();
  EXPECT_EQ(Names(manager), std::vector<std::string>{"DEV_A"});
  const auto lines = capture_.Console().Texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("警告: 无法保存索引文件: ")) << lines[0];
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(IndexFile())));
  EXPECT_FALSE(fs::exists(dir_.Path() / "missing"));
  // The folder holds only the pack and the link, so the failed save left no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(Packs()), fs::directory_iterator()), 2);
}
#endif

TEST_F(PackManagerTest, InvalidUtf8InADescriptionGivesTheSaveWarning) {
  // The vendor text is not valid UTF-8. It is kept as raw bytes in memory, but saving it as JSON
  // fails, giving the save warning and no file.
  WritePack("One.pack", {"DEV_A"}, "Bad\xFFVendor");
  const PackManager manager = Make();
  EXPECT_EQ(manager.Index().Devices.Find("DEV_A")->Vendor, "Bad\xFFVendor");
  const auto lines = capture_.Console().Texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("警告: 无法保存索引文件: ")) << lines[0];
  EXPECT_FALSE(fs::exists(IndexFile()));
}

// A crafted pack past one of the reader's limits costs one warning naming it and the limit;
// the packs beside it are catalogued and saved as usual.
TEST_F(PackManagerTest, PackPastALimitIsSkippedWithAWarningNamingIt) {
  std::string memories;
  // The loop runs one more time than the limit, so with a limit of N the family holds N+1
  // memories, one past what the reader accepts.
  for (size_t i = 0; i <= PackExtracter::kMaxMemoriesPerDevice; ++i) {
    memories += "<memory id=\"IRAM" + std::to_string(i) + "\" start=\"0x0\" size=\"0x10\"/>";
  }
  WritePack("Good.pack", {"DEV_A"});
  test::WriteZip(Packs() / "Hostile.pack",
                 {{"h.pdsc", Bytes(Description("<family Dfamily=\"F\">" + memories +
                                               "<device Dname=\"DEV_H\"/></family>"))}});
  const PackManager manager = Make();
  EXPECT_EQ(Names(manager), std::vector<std::string>{"DEV_A"});
  const auto lines = capture_.Console().Texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("警告: 无法处理pack文件 Hostile.pack: ")) << lines[0];
  // The warning must quote the limit followed by "memories", so it names both the pack and the
  // limit that was exceeded.
  EXPECT_NE(lines[0].find(std::to_string(PackExtracter::kMaxMemoriesPerDevice) + " memories"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(ReadText(IndexFile()).find("DEV_A"), std::string::npos);
}

#ifndef _WIN32
// A file name is bytes on Linux and need not be UTF-8, but the catalogue is UTF-8 JSON: such a
// pack is skipped, named with its odd bytes escaped, and the other packs are saved.
TEST_F(PackManagerTest, PackWhoseFileNameIsNotUtf8IsSkippedAndTheOthersSaved) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"Bad\xFF.pack", "Bad\\xFF.pack"},
      {"\xC0\xAF.pack", "\\xC0\\xAF.pack"},           // an overlong "/"
      {"\xED\xA0\x80.pack", "\\xED\\xA0\\x80.pack"},  // a UTF-16 surrogate
      {"\xE4\xB8.pack", "\\xE4\\xB8.pack"},           // a character cut short
  };
  WritePack("Good.pack", {"DEV_A"});
  // A valid multi-byte UTF-8 name is accepted and saved verbatim in packFileName.
  WritePack("\xE4\xB8\xAD\xE6\x96\x87.pack", {"DEV_CN"});  // "中文.pack" is a fine name
  for (const auto& c : cases) {
    capture_.Console().Clear();
    // Removing the index makes each case rebuild from scratch and save. The bad pack is removed
    // again at the end of the loop, so each case sees one bad name.
    fs::remove(IndexFile());
    WritePack(c.name, {"DEV_BAD"});
    const PackManager manager = Make();
    EXPECT_EQ(Names(manager), (std::vector<std::string>{"DEV_A", "DEV_CN"})) << c.shown;
    EXPECT_EQ(
        capture_.Console().Texts(),
        std::vector<std::string>{"警告: 无法处理pack文件 " + c.shown + ": 文件名不是有效的UTF-8"});
    const std::string saved = ReadText(IndexFile());
    EXPECT_NE(saved.find("\"packFileName\":\"\xE4\xB8\xAD\xE6\x96\x87.pack\""), std::string::npos);
    EXPECT_EQ(saved.find("DEV_BAD"), std::string::npos);
    fs::remove(Packs() / c.name);
  }
}
#endif

// Two packs that define one device swap it back and forth during every rescan, which ends
// where it began: the file already holds those bytes and is not written again.
TEST_F(PackManagerTest, ACatalogueThatWouldBeWrittenUnchangedIsLeftAlone) {
  WritePack("a.pack", {"SHARED", "ONLY_A"});
  WritePack("b.pack", {"SHARED", "ONLY_B"});
  Make();
  const std::string first = ReadText(IndexFile());
  // Setting the timestamp a year back makes any rewrite visible as a changed time, even one that
  // writes the same bytes.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(IndexFile(), long_ago);

  const PackManager again = Make();
  EXPECT_EQ(again.Index().Devices.Find("SHARED")->PackFileName, "b.pack");
  // SHARED is still attributed to b.pack, yet the time is unchanged, so the save was skipped
  // because the bytes already matched.
  EXPECT_EQ(fs::last_write_time(IndexFile()), long_ago);
  EXPECT_EQ(ReadText(IndexFile()), first);

  // A real change is still written.
  WritePack("c.pack", {"ONLY_C"});
  // A new pack changes the content, so the file is written and its time moves.
  Make();
  EXPECT_NE(fs::last_write_time(IndexFile()), long_ago);
  EXPECT_NE(ReadText(IndexFile()).find("ONLY_C"), std::string::npos);
}

#ifndef _WIN32
// A catalogue kept elsewhere through a symbolic link stays there: the link survives, its
// target gets the new catalogue and keeps its permissions.
TEST_F(PackManagerTest, CatalogueBehindASymbolicLinkIsReplacedWhereTheLinkPoints) {
  const fs::path kept = dir_.Path() / "kept" / "catalogue.json";
  fs::create_directories(kept.parent_path());
  fs::create_directories(Packs());
  WriteText(kept, "null");
  // A non-default mode on the link target. The check below expects the replacement catalogue to
  // keep exactly this mode.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("../kept/catalogue.json", IndexFile());
  WritePack("One.pack", {"DEV_A"});

  Make();
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(IndexFile())));
  // The link keeps its relative target, so the new catalogue lands in kept rather than replacing
  // the link.
  EXPECT_EQ(fs::read_symlink(IndexFile()), "../kept/catalogue.json");
  EXPECT_TRUE(ReadText(kept).starts_with(R"({"version":1,"devices":{"DEV_A":)"));
  EXPECT_EQ(fs::status(kept).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The kept folder holds only the catalogue, so no temporary file remains beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(Packs()), fs::directory_iterator()), 2);
}
#endif

TEST_F(PackManagerTest, CatalogueReadsOnlyTheDescriptions) {
  // The algorithm entry is damaged; building the catalogue never inflates it.
  fs::create_directories(Packs());
  const fs::path pack = Packs() / "One.pack";
  std::vector<uint8_t> flm = test::MakeFlm();
  test::WriteZip(
      pack, {{"a.pdsc", Bytes(Description(Devices({"DEV_A"})))}, {"Flash/Test.FLM", flm, true}});
  std::vector<uint8_t> bytes = test::ReadFileBytes(pack);
  // This finds bytes 0x40 to 0x80 of the algorithm data inside the archive, and the following line
  // flips the first of them. Finding them is asserted first so that the damage really lands in
  // that entry.
  const auto at = std::search(bytes.begin(), bytes.end(), flm.begin() + 0x40, flm.begin() + 0x80);
  ASSERT_NE(at, bytes.end());
  *at ^= 0xFF;
  std::ofstream(pack, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const PackManager manager = Make();
  EXPECT_TRUE(manager.TargetExists("DEV_A"));
  // The catalogue saw DEV_A and printed nothing, which shows the damaged algorithm entry was never
  // read.
  EXPECT_TRUE(capture_.Console().Texts().empty());
}

TEST_F(PackManagerTest, FolderProblemsPassOut) {
  // An empty path is rejected as an argument error. A path that is a regular file, or that lies
  // beneath one, fails as the general Exception.
  EXPECT_THROW(PackManager(fs::path(), kBuiltIns), ArgumentError);
  WriteText(dir_.Path() / "file", "x");
  EXPECT_THROW(PackManager(dir_.Path() / "file", kBuiltIns), Exception);
  EXPECT_THROW(PackManager(dir_.Path() / "file" / "packs", kBuiltIns), Exception);
}

TEST_F(PackManagerTest, DefaultFolderIsBesideTheExecutable) {
  const fs::path expected = ExecutableDirectory() / "packs";
  // The default folder is left in place if it already existed, so a real packs folder beside the
  // test binary is not removed.
  const bool existed = fs::exists(expected);
  const PackManager manager(std::nullopt, kBuiltIns);
  EXPECT_EQ(manager.PacksDirectory(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  if (!existed) fs::remove_all(expected);
}

TEST_F(PackManagerTest, PackFilePathAcceptsOnlyPlainFileNames) {
  const PackManager manager = Make();
  EXPECT_EQ(manager.PackFilePath("Keil.STM32F1xx_DFP.2.3.0.pack"),
            Packs() / "Keil.STM32F1xx_DFP.2.3.0.pack");
  // Only a single plain file name is joined to the folder. Empty, dot, dot-dot, relative paths
  // with separators and absolute paths all give an empty result.
  for (const char* name : {"", ".", "..", "../x.pack", "sub/x.pack", "/etc/x.pack"}) {
    EXPECT_FALSE(manager.PackFilePath(name)) << name;
  }
}

TEST_F(PackManagerTest, RealPacksMakeOneCatalogue) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  fs::create_directories(Packs());
  for (const char* description : {"Keil.STM32F1xx_DFP.pdsc", "Keil.STM32L4xx_DFP.pdsc",
                                  "Keil.STM32H7xx_DFP.pdsc", "ACME.ACMECM4_DFP.pdsc"}) {
    const std::string name(description);
    // The five characters of ".pdsc" are cut off, so Keil.STM32F1xx_DFP.pdsc is written as
    // Keil.STM32F1xx_DFP.pack.
    test::WriteRealPack(Packs() / (name.substr(0, name.size() - 5) + ".pack"), testdata, name);
  }
  const PackManager manager = Make();
  EXPECT_TRUE(capture_.Console().Texts().empty());
  // The per-description device counts add up to 95 + 255 + 166 + 4 = 520 entries, with no name
  // defined twice.
  EXPECT_EQ(manager.Index().Devices.Size(), 95u + 255u + 166u + 4u);
  const auto devices = manager.GetAllDeviceInfos();
  // Under the vendor ordering, ACME sorts first and ST last.
  EXPECT_EQ(devices.front().Vendor, "ACME");
  EXPECT_EQ(devices.back().Vendor, "ST");
  EXPECT_EQ(manager.GetTargetInfo("STM32H743VITx").PackFileName, "Keil.STM32H7xx_DFP.pack");
  EXPECT_TRUE(manager.GetTargetInfo("STM32L471RGTx").IsBuiltIn);
  // The three built-in names are pack devices too and are listed once.
  EXPECT_EQ(manager.GetAllTargets().size(), 520u);

  // The saved catalogue reads back to the same entries.
  const PackManager again = Make();
  // A second manager reads the saved index back and must reproduce both the names and every full
  // device info.
  EXPECT_EQ(Names(again), Names(manager));
  EXPECT_EQ(again.GetAllDeviceInfos(), devices);
}

}  // namespace
}  // namespace ostrella
