// Packs read on worker threads, and read ahead of the catalogue that takes them in, must give
// what reading each pack at its turn gives: the same catalogue file, byte for byte, the same
// entries in the same order and the same console lines in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Targets/BuiltInTargets.h"
#include "shared/PackManager.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

// What building a catalogue leaves: the file, the entries in catalogue order, the lines.
struct Outcome {
  std::optional<std::vector<uint8_t>> file;
  std::vector<std::pair<std::string, DeviceInfo>> entries;
  std::vector<std::string> lines;
};

void ExpectSame(const Outcome& serial, const Outcome& parallel) {
  EXPECT_EQ(serial.file, parallel.file) << "catalogue file";
  ASSERT_EQ(serial.entries.size(), parallel.entries.size());
  for (size_t i = 0; i < serial.entries.size(); ++i) {
    EXPECT_EQ(serial.entries[i].first, parallel.entries[i].first) << "entry " << i;
    EXPECT_TRUE(serial.entries[i].second == parallel.entries[i].second) << "entry " << i;
  }
  EXPECT_EQ(serial.lines, parallel.lines);
}

std::string SmallDevices(const std::string& prefix, int count) {
  std::string text = "<family Dfamily=\"Small\">";
  for (int i = 0; i < count; ++i) {
    text += "<device Dname=\"" + prefix + "_" + std::to_string(i) +
            "\"><memory id=\"IROM1\" start=\"0x08000000\" size=\"0x1000\"/>"
            "<memory id=\"IRAM1\" start=\"0x20000000\" size=\"0x800\"/></device>";
  }
  return text + "</family>";
}

// A folder of more packs than there are reading threads: the four real descriptions, twenty
// small generated packs, a device that two packs define (the later one in the listing keeps
// it), a file that is no archive, a description that is not XML, and a name that is not UTF-8.
class PackReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<fs::path> testdata = test::TestDataDir();
    if (!testdata) GTEST_SKIP() << "../shared/testdata not found beside the project";
    fs::create_directories(Packs());
    for (const char* description : {"Keil.STM32F1xx_DFP.pdsc", "Keil.STM32L4xx_DFP.pdsc",
                                    "Keil.STM32H7xx_DFP.pdsc", "ACME.ACMECM4_DFP.pdsc"}) {
      test::WriteRealPack(Packs() / (std::string(description) + ".pack"), *testdata, description);
    }
    for (int pack = 0; pack < 20; ++pack) {
      const std::string name = "G" + std::to_string(10 + pack);
      WriteDescription(name + ".pack", test::Description(SmallDevices(name, 1 + pack % 4)));
    }
    WriteDescription("Z.pack", test::Description(SmallDevices("G12", 2), "Later"));
    WriteDescription("M.pack", test::Description(SmallDevices("M", 2)) + "<unclosed>");
    std::ofstream(Packs() / "Keil.broken.pack", std::ios::binary) << "not an archive";
    WriteDescription("N\xff.pack", test::Description(SmallDevices("N", 1)));
  }

  fs::path Packs() const { return dir_.Path() / "packs"; }
  fs::path IndexFile() const { return Packs() / PackManager::kIndexFileName; }

  void WriteDescription(const std::string& pack, const std::string& description) {
    test::WriteZip(Packs() / pack, {{"ACME.Test.pdsc", test::Bytes(description)}});
  }

  void WriteIndex(const std::optional<std::string>& text) {
    fs::remove(IndexFile());
    if (text) std::ofstream(IndexFile(), std::ios::binary) << *text;
  }

  Outcome Observe(const PackManager& manager) {
    Outcome outcome;
    if (fs::exists(IndexFile())) outcome.file = test::ReadFileBytes(IndexFile());
    outcome.entries.assign(manager.Index().Devices.begin(), manager.Index().Devices.end());
    outcome.lines = capture_.Console().Texts();
    capture_.Console().Clear();
    return outcome;
  }

  Outcome Build(PackReading reading, const CatalogueTotals& totals = {}) {
    capture_.Console().Clear();
    return Observe(PackManager(Packs(), BuiltInTargets::Targets().Names(), totals, reading));
  }

  test::TempDir dir_;
  ScopedLogCapture capture_;
};

// An older catalogue: an entry of a pack that is gone, one of the broken pack (kept, since
// that pack cannot be read), and one that its pack still defines but with other texts (kept
// untouched, since it comes from the same pack).
const char* const kOlderCatalogue =
    R"({"version":1,"devices":{"GONE":{"deviceName":"GONE","packFileName":"Gone.pack"},)"
    R"("OLD":{"deviceName":"OLD","packFileName":"Keil.broken.pack"},)"
    R"("G15_0":{"deviceName":"G15_0","vendor":"Older","packFileName":"G15.pack"}}})";

TEST_F(PackReadingTest, ParallelReadingGivesWhatSerialReadingGives) {
  const struct {
    const char* what;
    std::optional<std::string> index;
    CatalogueTotals totals;
  } cases[] = {
      {"no catalogue file", std::nullopt, {}},
      {"an older catalogue", kOlderCatalogue, {}},
      {"an unreadable catalogue", "{\"version\":", {}},
      {"past the devices' total half-way", kOlderCatalogue, {.MaxDevices = 400}},
      {"past the inflated total", std::nullopt, {.MaxInflatedBytes = 500'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteIndex(c.index);
    const Outcome serial = Build(PackReading::Serial, c.totals);
    WriteIndex(c.index);
    const Outcome parallel = Build(PackReading::Parallel, c.totals);
    ExpectSame(serial, parallel);
    // Up to date: the same again, file untouched.
    ExpectSame(Build(PackReading::Serial, c.totals), Build(PackReading::Parallel, c.totals));
  }
  // The folder is what the cases above say it is.
  WriteIndex(std::nullopt);
  const Outcome plain = Build(PackReading::Parallel);
  EXPECT_GT(plain.entries.size(), 500u);
  EXPECT_EQ(plain.lines.size(), 3u);
  for (const auto& [name, device] : plain.entries) {
    if (name == "G12_1") {
      EXPECT_EQ(device.PackFileName, "Z.pack");
    }
  }
}

// The application's two catalogues: the service's, then the view model's, both read ahead
// from the start, each on its own or sharing one parse of the catalogue file. Where the first
// finds the file unreadable or out of date, the second loads what the first saved, not what was
// parsed ahead; where the file is up to date, both take what was parsed ahead.
TEST_F(PackReadingTest, ACatalogueReadAheadLoadsTheFileThatTheOneBeforeItSaved) {
  WriteIndex(std::nullopt);
  Build(PackReading::Serial);
  const std::vector<uint8_t> saved = test::ReadFileBytes(IndexFile());
  const std::string up_to_date(saved.begin(), saved.end());
  const struct {
    const char* what;
    std::string index;
  } files[] = {{"unreadable", "not json"}, {"older", kOlderCatalogue}, {"up to date", up_to_date}};
  const struct {
    const char* what;
    std::vector<std::unique_ptr<CatalogueReadAhead>> (*start)(const fs::path& packs);
  } read_aheads[] = {
      {"each on its own",
       [](const fs::path& packs) {
         std::vector<std::unique_ptr<CatalogueReadAhead>> each;
         each.push_back(PackManager::ReadAhead(packs));
         each.push_back(PackManager::ReadAhead(packs));
         return each;
       }},
      {"sharing the parse", [](const fs::path& packs) { return PackManager::ReadAhead(packs, 2); }},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.what);
    WriteIndex(file.index);
    capture_.Console().Clear();
    const Outcome first_serial = Build(PackReading::Serial);
    const Outcome second_serial = Build(PackReading::Serial);
    for (const auto& read_ahead : read_aheads) {
      SCOPED_TRACE(read_ahead.what);
      WriteIndex(file.index);
      capture_.Console().Clear();
      std::vector<std::unique_ptr<CatalogueReadAhead>> ahead = read_ahead.start(Packs());
      ASSERT_EQ(ahead.size(), 2u);
      const Outcome first = Observe(*PackManager::AfterReadAhead(Packs(), std::move(ahead[0])));
      const Outcome second = Observe(*PackManager::AfterReadAhead(Packs(), std::move(ahead[1])));

      ExpectSame(first_serial, first);
      ExpectSame(second_serial, second);
    }
  }
}

// What the folder holds when the catalogue is built counts, not what it held when the reading
// ahead began; a folder that is not there yet is read by the catalogue itself.
TEST_F(PackReadingTest, AReadingAheadOfAChangedFolderIsNotUsed) {
  std::unique_ptr<CatalogueReadAhead> read_ahead = PackManager::ReadAhead(Packs());
  fs::remove(Packs() / "G10.pack");
  WriteDescription("G99.pack", test::Description(SmallDevices("G99", 1)));
  const Outcome ahead = Observe(*PackManager::AfterReadAhead(Packs(), std::move(read_ahead)));
  fs::remove(IndexFile());
  ExpectSame(Build(PackReading::Serial), ahead);

  const fs::path missing = dir_.Path() / "later";
  read_ahead = PackManager::ReadAhead(missing);
  fs::create_directories(missing);
  fs::copy_file(Packs() / "G99.pack", missing / "G99.pack");
  EXPECT_EQ(PackManager::AfterReadAhead(missing, std::move(read_ahead))->Index().Devices.Size(),
            1u);
}

// Built ahead but never taken, as when the window cannot open: nothing is written, the packs
// folder is not made, and the catalogue file stays as it was, though it is out of date.
TEST_F(PackReadingTest, ACatalogueBuiltAheadWritesNothingBeforeItsTurn) {
  WriteIndex(kOlderCatalogue);
  capture_.Console().Clear();
  const fs::path missing = dir_.Path() / "later";
  const auto listing = [&] {
    std::vector<fs::path> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(Packs())) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<fs::path> before = listing();
  {
    // Going, the read-aheads wait for the building to end.
    std::vector<std::unique_ptr<CatalogueReadAhead>> ahead = PackManager::ReadAhead(Packs(), 2);
    const std::unique_ptr<CatalogueReadAhead> elsewhere = PackManager::ReadAhead(missing);
  }
  EXPECT_TRUE(capture_.Console().Texts().empty());
  EXPECT_EQ(test::ReadFileBytes(IndexFile()), test::Bytes(kOlderCatalogue));
  EXPECT_EQ(listing(), before);
  EXPECT_FALSE(fs::exists(missing));

  // At their turns the same read-aheads give what building each then gives.
  const Outcome first_serial = Build(PackReading::Serial);
  const Outcome second_serial = Build(PackReading::Serial);
  WriteIndex(kOlderCatalogue);
  capture_.Console().Clear();
  std::vector<std::unique_ptr<CatalogueReadAhead>> ahead = PackManager::ReadAhead(Packs(), 2);
  ExpectSame(first_serial, Observe(*PackManager::AfterReadAhead(Packs(), std::move(ahead[0]))));
  ExpectSame(second_serial, Observe(*PackManager::AfterReadAhead(Packs(), std::move(ahead[1]))));
}

// A pack that comes or goes between the building ahead and the turn, or a catalogue file that
// changes meanwhile: the catalogue is built again at its turn.
TEST_F(PackReadingTest, ACatalogueBuiltAheadOfAChangeIsBuiltAgainAtItsTurn) {
  // Without the device that two packs define, a catalogue up to date stays so, and both
  // catalogues are built ahead.
  fs::remove(Packs() / "Z.pack");
  WriteIndex(std::nullopt);
  Build(PackReading::Serial);
  const std::vector<uint8_t> up_to_date = test::ReadFileBytes(IndexFile());
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"a pack gone", [&] { fs::remove(Packs() / "G10.pack"); }},
      {"a pack added",
       [&] { WriteDescription("G99.pack", test::Description(SmallDevices("G99", 1))); }},
      {"the file rewritten",
       [&] { std::ofstream(IndexFile(), std::ios::binary) << kOlderCatalogue; }},
      {"the file removed", [&] { fs::remove(IndexFile()); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    WriteIndex(std::string(up_to_date.begin(), up_to_date.end()));
    fs::remove(Packs() / "G99.pack");
    WriteDescription("G10.pack", test::Description(SmallDevices("G10", 1)));
    capture_.Console().Clear();
    std::vector<std::unique_ptr<CatalogueReadAhead>> ahead = PackManager::ReadAhead(Packs(), 2);
    Observe(*PackManager::AfterReadAhead(Packs(), std::move(ahead[0])));
    ahead[1]->Wait();
    change.change();
    const std::optional<std::vector<uint8_t>> file_then =
        fs::exists(IndexFile()) ? std::optional(test::ReadFileBytes(IndexFile())) : std::nullopt;
    const Outcome second = Observe(*PackManager::AfterReadAhead(Packs(), std::move(ahead[1])));

    if (file_then) {
      WriteIndex(std::string(file_then->begin(), file_then->end()));
    } else {
      WriteIndex(std::nullopt);
    }
    ExpectSame(Build(PackReading::Serial), second);
  }
}

}  // namespace
}  // namespace ostrella
