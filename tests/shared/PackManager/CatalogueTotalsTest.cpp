// Totals over all the packs of a folder: many packs, each inside every limit of its own, must
// not add up to a catalogue that costs seconds and gigabytes at every start. Small totals are
// given here so that a few small generated packs cross them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "shared/PackManager.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPacks[] = {"A", "B", "C", "D"};
// Each pack: 2 devices with 3 memories each (8 entries), a family name of this many bytes in
// each device's texts, and a comment of this many bytes inflated with the description.
constexpr size_t kFamilyBytes = 1000;
constexpr size_t kCommentBytes = 10'000;

// Totals that all four packs keep to but `total`, which two keep to and three pass.
template <typename Count>
CatalogueTotals RoomyBut(Count CatalogueTotals::*total, std::type_identity_t<Count> value) {
  CatalogueTotals totals{.MaxDevices = 1000,
                         .MaxMemories = 1000,
                         .MaxEntries = 1000,
                         .MaxTextBytes = 1u << 20,
                         .MaxInflatedBytes = 1u << 20};
  totals.*total = value;
  return totals;
}

class CatalogueTotalsTest : public ::testing::Test {
 protected:
  CatalogueTotalsTest() {
    fs::create_directories(Packs());
    const std::string family(kFamilyBytes, 'F');
    for (const std::string name : kPacks) {
      const std::string devices = "<family Dfamily=\"" + family + "\">" +
                                  R"(<memory id="IROM1" start="0x08000000" size="0x1000"/>)"
                                  R"(<memory id="IRAM1" start="0x20000000" size="0x1000"/>)"
                                  R"(<memory id="IRAM2" start="0x20010000" size="0x1000"/>)"
                                  "<device Dname=\"" +
                                  name + "1\"/><device Dname=\"" + name + "2\"/></family>" +
                                  "<!--" + std::string(kCommentBytes, '-').replace(0, 1, "x") +
                                  "-->";
      test::WriteZip(Packs() / (name + ".pack"),
                     {{"ACME.Test.pdsc", test::Bytes(test::Description(devices))}});
    }
  }

  fs::path Packs() const { return dir_.Path() / "packs"; }
  fs::path IndexFile() const { return Packs() / PackManager::kIndexFileName; }

  test::TempDir dir_;
  ScopedLogCapture capture_;
};

TEST_F(CatalogueTotalsTest, PastATotalTheRemainingPacksAreSkippedAndTheOthersStayUsable) {
  const struct {
    const char* what;
    CatalogueTotals totals;
    std::string passed;
  } cases[] = {
      {"devices", RoomyBut(&CatalogueTotals::MaxDevices, 5), "5 个器件"},
      {"memories", RoomyBut(&CatalogueTotals::MaxMemories, 15), "15 个存储区"},
      {"entries", RoomyBut(&CatalogueTotals::MaxEntries, 20), "20 个条目（器件与存储区）"},
      {"text", RoomyBut(&CatalogueTotals::MaxTextBytes, 5 * kFamilyBytes), "5000 bytes 器件文本"},
      {"inflated", RoomyBut(&CatalogueTotals::MaxInflatedBytes, 25'000), "解压 25000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(IndexFile());
    capture_.Console().Clear();

    const PackManager manager(Packs(), {}, c.totals);

    std::vector<std::string> names;
    for (const auto& [name, device] : manager.Index().Devices) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"A1", "A2", "B1", "B2"}));
    EXPECT_EQ(manager.GetTargetInfo("B2").PackFileName, "B.pack");
    const std::string why = ": 所有pack合计超过目录上限: " + c.passed;
    EXPECT_EQ(capture_.Console().Texts(),
              (std::vector<std::string>{"警告: 无法处理pack文件 C.pack" + why,
                                        "警告: 无法处理pack文件 D.pack" + why}));
    EXPECT_EQ(PackManager(Packs(), {}, c.totals).Index().Devices.Size(), 4u) << "saved as is";
  }
}

// Entries that an earlier catalogue holds for the packs past a total leave it, or the total
// would not bound the catalogue; the rescan after that finds nothing to change.
TEST_F(CatalogueTotalsTest, EntriesOfSkippedPacksLeaveTheCatalogue) {
  EXPECT_EQ(PackManager(Packs(), {}).Index().Devices.Size(), 8u);
  const CatalogueTotals totals = RoomyBut(&CatalogueTotals::MaxDevices, 5);

  EXPECT_EQ(PackManager(Packs(), {}, totals).Index().Devices.Size(), 4u);
  const std::vector<uint8_t> bytes = test::ReadFileBytes(IndexFile());
  const std::string saved(bytes.begin(), bytes.end());
  EXPECT_EQ(saved.find("\"C1\""), std::string::npos);
  EXPECT_EQ(saved.find("\"D2\""), std::string::npos);

  capture_.Console().Clear();
  fs::last_write_time(IndexFile(), fs::file_time_type());
  EXPECT_EQ(PackManager(Packs(), {}, totals).Index().Devices.Size(), 4u);
  EXPECT_EQ(fs::last_write_time(IndexFile()), fs::file_time_type()) << "not rewritten";
  EXPECT_EQ(capture_.Console().Texts().size(), 2u);
}

// Each default total can be the one that a catalogue passes, and all leave wide room over the
// sixty real packs (1,989 devices with 5,145 memories).
TEST(CatalogueTotalsDefaultsTest, EachTotalCanBindAloneAndRealPacksFitWithRoomToSpare) {
  const CatalogueTotals totals;
  EXPECT_LT(totals.MaxDevices, totals.MaxEntries);
  EXPECT_LT(totals.MaxMemories, totals.MaxEntries);
  EXPECT_LT(totals.MaxEntries, totals.MaxDevices + totals.MaxMemories);
  EXPECT_GE(totals.MaxDevices, 10u * 1'989);
  EXPECT_GE(totals.MaxMemories, 10u * 5'145);
  EXPECT_GE(totals.MaxEntries, 10u * (1'989 + 5'145));
}

// Packs that inflate a large description and then fail on it (malformed after a long
// comment) cost that inflating at every start all the same: it counts toward the total, and past
// it the remaining packs stay unread.
TEST_F(CatalogueTotalsTest, WhatFailingPacksInflatedCountsTowardTheTotal) {
  const std::string malformed = "<?xml version=\"1.0\"?><package><!--" +
                                std::string(kCommentBytes, 'x') + "--><devices><family";
  for (const std::string name : {"B", "C"}) {
    test::WriteZip(Packs() / (name + ".pack"), {{"ACME.Test.pdsc", test::Bytes(malformed)}});
  }
  // A (a little over one comment) and one failing pack keep to it; the second failing pack
  // passes it.
  const CatalogueTotals totals = RoomyBut(&CatalogueTotals::MaxInflatedBytes, 3 * kCommentBytes);

  const PackManager manager(Packs(), {}, totals);

  std::vector<std::string> names;
  for (const auto& [name, device] : manager.Index().Devices) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A1", "A2"}));
  const std::vector<std::string> lines = capture_.Console().Texts();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("警告: 无法处理pack文件 B.pack: the device description "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("警告: 无法处理pack文件 C.pack: the device description "))
      << lines[1];
  EXPECT_EQ(lines[2], "警告: 无法处理pack文件 D.pack: 所有pack合计超过目录上限: 解压 30000 bytes");
}

}  // namespace
}  // namespace ostrella
