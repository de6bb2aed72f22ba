#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "shared/PackManager.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  const auto bytes = test::ReadFileBytes(path);
  return {bytes.begin(), bytes.end()};
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A catalogue saved before a device's processor attributes were completed from the levels
// above it: unchanged packs keep their entries, yet these come up to date at the next start.
class CatalogueMendTest : public ::testing::Test {
 protected:
  fs::path Packs() const { return dir_.Path() / "packs"; }
  fs::path IndexFile() const { return Packs() / "targets_index.json"; }
  PackManager Make() { return PackManager(Packs(), {}); }

  // Starts twice over the catalogue as it stands: the first start must leave `mended` on disk,
  // the second must not touch the file at all.
  void ExpectMendedOnceThenLeftAlone(const std::string& mended) {
    Make();
    EXPECT_EQ(ReadText(IndexFile()), mended);
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(IndexFile(), long_ago);
    Make();
    EXPECT_EQ(fs::last_write_time(IndexFile()), long_ago);
    EXPECT_EQ(ReadText(IndexFile()), mended);
    EXPECT_TRUE(capture_.Console().Texts().empty());
  }

  test::TempDir dir_;
  ScopedLogCapture capture_;
};

TEST_F(CatalogueMendTest, StoredEntryTakesThePacksProcessorAttributesAndKeepsTheRest) {
  fs::create_directories(Packs());
  test::WriteZip(
      Packs() / "One.pack",
      {{"ACME.Test.pdsc",
        test::Bytes(test::Description(
            R"(<family Dfamily="F"><processor Dcore="Cortex-M4" DcoreVersion="r0p1" )"
            R"(Dfpu="SP_FPU" Dmpu="MPU" Dendian="Little-endian"/>)"
            R"(<device Dname="DEV_A"><processor Dclock="64000000"/>)"
            R"(<memory id="IROM1" start="0x08000000" size="0x1000"/></device></family>)"))}});
  // As the catalogue was saved from the device's own processor element alone; its vendor was
  // edited by hand, which an entry kept from an unchanged pack still shows.
  const std::string entry_head =
      R"({"version":1,"devices":{"DEV_A":{"deviceName":"DEV_A","vendor":"Kept","family":"F",)"
      R"("subFamily":"","packFileName":"One.pack",)";
  const std::string entry_tail =
      R"("memories":[{"id":"IROM1","start":"0x08000000","size":"0x1000","startup":false,)"
      R"("default":false,"type":"Flash"}]}}})";
  WriteText(IndexFile(), entry_head +
                             R"("core":"","coreVersion":"","fpu":false,"mpu":false,"endian":"",)"
                             R"("clock":"64000000",)" +
                             entry_tail);

  ExpectMendedOnceThenLeftAlone(
      entry_head +
      R"("core":"Cortex-M4","coreVersion":"r0p1","fpu":true,"mpu":true,"endian":"Little-endian",)"
      R"("clock":"64000000",)" +
      entry_tail);
  const PackManager manager = Make();
  EXPECT_EQ(manager.Index().Devices.Find("DEV_A")->Vendor, "Kept");
}

// The STM32F1 pack as an older catalogue held it: all 95 devices without their family's core.
TEST_F(CatalogueMendTest, Stm32F1CatalogueWithoutCoresIsMended) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  fs::create_directories(Packs());
  test::WriteRealPack(Packs() / "Keil.STM32F1xx_DFP.pack", testdata, "Keil.STM32F1xx_DFP.pdsc");
  Make();
  const std::string current = ReadText(IndexFile());
  std::string old = current;
  ReplaceAll(old, R"("core":"Cortex-M3","coreVersion":"r1p1")", R"("core":"","coreVersion":"")");
  ASSERT_NE(old, current);
  WriteText(IndexFile(), old);

  ExpectMendedOnceThenLeftAlone(current);
  const PackManager manager = Make();
  ASSERT_EQ(manager.Index().Devices.Size(), 95u);
  EXPECT_EQ(manager.Index().Devices.Find("STM32F103C8")->Core, "Cortex-M3");
  EXPECT_EQ(manager.Index().Devices.Find("STM32F103C8")->Clock, "72000000");
}

}  // namespace
}  // namespace ostrella
