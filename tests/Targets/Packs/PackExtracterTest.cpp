/*
 * Builds small zip packs on the fly, runs the two PackExtracter entry points on them and checks
 * the results, with ZipArchive tested on its own near the end. ExtractDeviceInfos gives the
 * catalogue of every named device with the family, subfamily, processor and memories it inherits.
 * ExtractTarget gives one target with memory regions and a flash algorithm, or nullptr when pieces
 * are absent. Both throw Exception on unreadable or oversized input. The timing tests compare CPU
 * time per call against a same-sized baseline, so they hold on any machine. RealPackTest repacks
 * real descriptions found through OSTRELLA_REQUIRE_TESTDATA and checks known counts and algorithm
 * placements.
 */
#include "core/Targets/Packs/PackExtracter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>

#include "core/Targets/Packs/ZipArchive.h"
#include "core/Utils/Exceptions.h"
#include "tests/Targets/Packs/TestElfWriter.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Description;
using test::ZipEntryDef;

// A device that yields a target: boot flash, RAM and a default algorithm in the pack.
std::string FullDevice(const std::string& name, const std::string& extra = "") {
  // The extra text goes right after the opening tag, ahead of the memories. IROM1 with startup="1"
  // is the boot flash, and the algorithm path matches the FLM entry that PackExtracterTest::Pack
  // adds, so ExtractTarget can resolve it.
  return "<device Dname=\"" + name + "\">" + extra +
         "<memory id=\"IROM1\" start=\"0x08000000\" size=\"0x00080000\" startup=\"1\" "
         "default=\"1\"/>"
         "<memory id=\"IRAM1\" start=\"0x20000000\" size=\"0x00010000\" default=\"1\"/>"
         "<algorithm name=\"Flash/Test.FLM\" start=\"0x08000000\" size=\"0x80000\" default=\"1\"/>"
         "</device>\n";
}

// CPU seconds that one call of `work` takes: the fastest of three rounds, each repeated until
// it lasts long enough for the clock, so that other work on the machine disturbs it least.
double CpuSecondsPerCall(const std::function<void()>& work) {
  // std::clock can tick coarsely, so a single fast call may measure zero; each round repeats the
  // work until 20 ms of CPU time have passed.
  constexpr double kRoundSeconds = 0.02;
  double best = std::numeric_limits<double>::max();
  for (int round = 0; round < 3; ++round) {
    int calls = 0;
    double elapsed = 0;
    // std::clock counts this process's CPU time, so time the scheduler gives other processes does
    // not count.
    const std::clock_t started = std::clock();
    // The do-while makes at least one call, so calls is never zero in the division below.
    do {
      work();
      ++calls;
      elapsed = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
    } while (elapsed < kRoundSeconds);
    // The average per call of this round; taking the minimum over rounds drops rounds that were
    // slowed by other load.
    best = std::min(best, elapsed / calls);
  }
  return best;
}

// How many times longer `work` takes than `baseline`, an input of the same size without the
// shape under test. Linear work on both gives a ratio near 1 on any machine; work quadratic in
// that shape gives hundreds at the sizes used here.
double CostRatio(const std::function<void()>& work, const std::function<void()>& baseline) {
  // For example, 0.8 ms per work call against 0.2 ms per baseline call gives 4, which already
  // fails the strict EXPECT_LT against kSameCostBound.
  return CpuSecondsPerCall(work) / CpuSecondsPerCall(baseline);
}
// Tests require a ratio strictly below this, which leaves room for noise while still catching
// quadratic cases that reach hundreds.
constexpr double kSameCostBound = 4;

// dir_ is a new temporary directory for each test, so fixed names such as Test.pack do not clash
// across tests.
class PackExtracterTest : public ::testing::Test {
 protected:
  // A pack of the given descriptions (each its own ".pdsc" entry) and the test FLM.
  fs::path Pack(const std::vector<std::string>& descriptions,
                const std::string& name = "Test.pack") {
    // Entries are written in the order of descriptions, and
    // TwoDescriptionsListBothButTheFirstWithTheDeviceDecides depends on the first one listed being
    // read first. The index keeps each entry name unique: ACME.Test0.pdsc, ACME.Test1.pdsc and so
    // on.
    std::vector<ZipEntryDef> entries;
    for (size_t i = 0; i < descriptions.size(); ++i) {
      entries.push_back({"ACME.Test" + std::to_string(i) + ".pdsc", Bytes(descriptions[i])});
    }
    // The FLM is always stored under Flash/Test.FLM. Descriptions that name any other file, such
    // as Flash/Missing.FLM, find no algorithm.
    entries.push_back({"Flash/Test.FLM", test::MakeFlm()});
    const fs::path path = dir_.Path() / name;
    test::WriteZip(path, entries);
    return path;
  }

  // All device text goes into one description made by test::Description. The catalogue tests
  // expect the vendor ACME from it.
  fs::path Devices(const std::string& devices) { return Pack({Description(devices)}); }

  test::TempDir dir_;
};

TEST_F(PackExtracterTest, CatalogueTakesFamilySubfamilyProcessorAndMemoriesByTheRules) {
  const fs::path pack = Devices(R"(
    <family Dfamily="Fam A">
      <processor Dcore="Cortex-M4" DcoreVersion="r0p1" Dfpu="SP_FPU" Dmpu="1"
                 Dendian="Little-endian" Dclock="80000000"/>
      <memory id="IROM1" start="0x08000000" size="0x1000"/>
      <memory name="FamRam" start="0x20000000" size="0x800"/>
      <subFamily DsubFamily="Sub A">
        <processor Dclock="48000000"/>
        <memory id="" name="NamedRam" start="0x30000000" size="0x100"/>
        <device Dname="DEV_SUB">
          <memory id="IROM1" start="0x08000000" size="0x8000" startup="1" default="1"/>
          <memory name="Option Bytes" start="0x1FFF0000" size="0x10"/>
          <memory id="IRAM2" start="0x10000000" size="0x4000" startup="true" default="0"/>
          <variant Dvariant="DEV_SUB_V"><memory name="VarFlash" start="0x08100000" size="0x100"/></variant>
        </device>
        <device Dname="DEV_OWN"><processor Dcore="Cortex-M0" Dfpu="1"/></device>
        <device Dname=""/>
        <device/>
      </subFamily>
      <device Dname="DEV_FAM"/>
    </family>)");
  const std::vector<DeviceInfo> devices = PackExtracter::ExtractDeviceInfos(pack);
  // Only three devices are listed: the device with Dname="" and the one without Dname are left out
  // of the catalogue.
  ASSERT_EQ(devices.size(), 3u);

  const DeviceInfo& sub = devices[0];
  EXPECT_EQ(sub.DeviceName, "DEV_SUB");
  EXPECT_EQ(sub.Vendor, "ACME");
  EXPECT_EQ(sub.Family, "Fam A");
  EXPECT_EQ(sub.SubFamily, "Sub A");
  // PackFileName is the name of the pack file on disk, not of the .pdsc entry inside it.
  EXPECT_EQ(sub.PackFileName, "Test.pack");
  // The subfamily's processor gives the clock, the family's the rest.
  EXPECT_EQ(sub.Core, "Cortex-M4");
  EXPECT_EQ(sub.CoreVersion, "r0p1");
  EXPECT_TRUE(sub.Fpu);
  EXPECT_TRUE(sub.Mpu);
  EXPECT_EQ(sub.Endian, "Little-endian");
  EXPECT_EQ(sub.Clock, "48000000");
  // Device, variant, subfamily, family; the family's IROM1 at the same start is a duplicate,
  // the empty id drops NamedRam, and Option Bytes is neither flash nor RAM.
  const std::vector<MemoryInfo> expected{
      {"IROM1", "0x08000000", "0x8000", true, true, "Flash"},
      {"IRAM2", "0x10000000", "0x4000", false, false, "RAM"},
      {"VarFlash", "0x08100000", "0x100", false, false, "Flash"},
      {"FamRam", "0x20000000", "0x800", false, false, "RAM"},
  };
  // The family's IROM1 is dropped because the device already has one at 0x08000000, even though
  // the sizes differ. IRAM2's flags come out false although its startup attribute is "true".
  EXPECT_EQ(sub.Memories, expected);

  const DeviceInfo& own = devices[1];
  // The device's own processor wins where it speaks and is completed from above elsewhere.
  EXPECT_EQ(own.Core, "Cortex-M0");
  EXPECT_TRUE(own.Fpu);
  EXPECT_EQ(own.Clock, "48000000");
  // The device's processor has no DcoreVersion, so the family's r0p1 fills the gap.
  EXPECT_EQ(own.CoreVersion, "r0p1");

  const DeviceInfo& fam = devices[2];
  EXPECT_EQ(fam.DeviceName, "DEV_FAM");
  EXPECT_EQ(fam.SubFamily, "");
  // DEV_FAM sits outside Sub A, so the family processor's 80 MHz applies, not the subfamily's 48
  // MHz.
  EXPECT_EQ(fam.Clock, "80000000");
  ASSERT_EQ(fam.Memories.size(), 2u);
  // Only the family's IROM1 and FamRam apply to DEV_FAM, with IROM1 keeping the family's size of
  // 0x1000.
  EXPECT_EQ(fam.Memories[0].Size, "0x1000");
}

// The vendor "Keil" is matched without regard to case and replaced by the first keyword. When
// there is no keyword, or the vendor is only similar (such as "Keils"), the vendor is kept.
TEST_F(PackExtracterTest, KeilVendorBecomesTheFirstKeyword) {
  const std::string keywords = "<keywords><keyword>ST</keyword><keyword>STM32</keyword></keywords>";
  const struct {
    std::string vendor;
    std::string keywords;
    std::string expected;
  } cases[] = {
      {"Keil", keywords, "ST"},        {"kEIL", keywords, "ST"},     {"Keil", "", "Keil"},
      {"Keil", "<keywords/>", "Keil"}, {"Keils", keywords, "Keils"}, {"ACME", keywords, "ACME"},
  };
  for (const auto& c : cases) {
    const fs::path pack = Pack({Description("<device Dname=\"D\"/>", c.vendor, c.keywords)});
    const auto devices = PackExtracter::ExtractDeviceInfos(pack);
    ASSERT_EQ(devices.size(), 1u);
    // The vendor and keywords are streamed into the failure message, so a failing case names
    // itself.
    EXPECT_EQ(devices[0].Vendor, c.expected) << c.vendor << " " << c.keywords;
  }
}

TEST_F(PackExtracterTest, TwoDescriptionsListBothButTheFirstWithTheDeviceDecides) {
  const std::string without_ram =
      "<device Dname=\"TWIN\"><memory id=\"IROM1\" start=\"0x0\" size=\"0x100\"/></device>";
  const fs::path pack = Pack({Description(without_ram), Description(FullDevice("TWIN"))});
  const auto devices = PackExtracter::ExtractDeviceInfos(pack);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].Memories.size(), 1u);
  EXPECT_EQ(devices[1].Memories.size(), 2u);
  // The first description lists TWIN with flash but no RAM. It alone decides the target, which is
  // nullptr even though the second description's TWIN would give a full target.
  EXPECT_EQ(PackExtracter::ExtractTarget(pack, "TWIN"), nullptr);
}

TEST_F(PackExtracterTest, TargetNameMatchesIgnoringCaseExactBeforeSubstring) {
  const fs::path pack =
      Devices(FullDevice("ABC123X") + FullDevice("ABC123") + FullDevice("XF103Y"));
  const struct {
    const char* wanted;
    const char* found;
  } cases[] = {
      {"abc123", "ABC123"}, {"ABC123x", "ABC123X"}, {"c12", "ABC123X"}, {"f103", "XF103Y"}};
  // "abc123" finds ABC123 by an exact match that ignores case, even though ABC123X comes first and
  // also contains it. "c12" matches no name exactly, so the first device containing it, ABC123X,
  // is taken.
  for (const auto& c : cases) {
    const auto target = PackExtracter::ExtractTarget(pack, c.wanted);
    ASSERT_NE(target, nullptr) << c.wanted;
    EXPECT_EQ(target->Name(), c.found) << c.wanted;
  }
  // No device name contains STM32, and this gives nullptr rather than an exception.
  EXPECT_EQ(PackExtracter::ExtractTarget(pack, "STM32"), nullptr);
}

TEST_F(PackExtracterTest, TargetRegionsAndAlgorithm) {
  const fs::path pack = Devices(
      "<device Dname=\"DEV\">"
      "<memory id=\"IROM1\" start=\"0x08000000\" size=\"0x80000\" startup=\"1\"/>"
      "<memory name=\"Option Bytes\" start=\"0x1FFF0000\" size=\"0x10\"/>"
      "<memory id=\"IRAM1\" start=\"0x20000000\" size=\"0x5000\"/>"
      "<memory name=\"FLASH_Bank2\" start=\"0x08100000\" size=\"0x80000\"/>"
      "<algorithm name=\"Flash\\Test.FLM\" default=\"1\"/></device>");
  const auto target = PackExtracter::ExtractTarget(pack, "DEV");
  ASSERT_NE(target, nullptr);
  const auto& regions = target->MemoryMap().Regions();
  // Three regions come out: Option Bytes is neither flash nor RAM, so it gets no region.
  ASSERT_EQ(regions.size(), 3u);

  const auto flash = std::dynamic_pointer_cast<FlashRegion>(regions[0]);
  ASSERT_NE(flash, nullptr);
  // Region names are the memory ids in lower case.
  EXPECT_EQ(flash->Name, "irom1");
  EXPECT_EQ(flash->Start, 0x08000000u);
  EXPECT_EQ(flash->Length, 0x80000u);
  // End is inclusive: 0x08000000 + 0x80000 - 1 = 0x0807FFFF.
  EXPECT_EQ(flash->End, 0x0807FFFFu);
  EXPECT_TRUE(flash->IsBootMemory);
  EXPECT_EQ(flash->Algo, target->FlashAlgo());
  // Sector and page sizes are not in the description; they come from the FLM that test::MakeFlm
  // builds.
  EXPECT_EQ(flash->SectorSize, 0x800u);
  EXPECT_EQ(flash->PageSize, 0x400u);

  const auto ram = std::dynamic_pointer_cast<RamRegion>(regions[1]);
  ASSERT_NE(ram, nullptr);
  EXPECT_EQ(ram->Name, "iram1");
  // 0x20000000 + 0x5000 - 1 = 0x20004FFF.
  EXPECT_EQ(ram->End, 0x20004FFFu);

  const auto second = std::dynamic_pointer_cast<FlashRegion>(regions[2]);
  ASSERT_NE(second, nullptr);
  // FLASH_Bank2 has only a name and no id, yet it becomes a flash region, lower-cased in the same
  // way.
  EXPECT_EQ(second->Name, "flash_bank2");
  EXPECT_FALSE(second->IsBootMemory);
  EXPECT_EQ(second->Algo, nullptr);
  // With no algorithm attached, this region reports a sector size of 0.
  EXPECT_EQ(second->SectorSize, 0u);

  // The algorithm loads 0x400 below the end of IRAM1 (0x20005000). The two page buffers sit a
  // further 0x400 and 0x800 below it. With IRAM1 of only 0x400 bytes, ExtractTarget throws
  // instead; see BrokenDescriptionsOfTheChosenDeviceFailTheExtraction.
  EXPECT_EQ(target->FlashAlgo()->LoadAddress, 0x20004C00u);
  EXPECT_EQ(target->FlashAlgo()->PageBuffers, (std::vector<uint32_t>{0x20004800, 0x20004400}));
}

TEST_F(PackExtracterTest, RamAndAlgorithmAreLookedForFurtherUp) {
  const std::string flash_only =
      "<memory id=\"IROM1\" start=\"0x08000000\" size=\"0x80000\" startup=\"1\"/>";
  const std::string ram = "<memory id=\"IRAM1\" start=\"0x20000000\" size=\"0x8000\"/>";
  const std::string algorithm = "<algorithm name=\"Flash/Test.FLM\" default=\"1\"/>";
  // RAM is found on the device, its variants or its parent, while the algorithm may also come from
  // the grandparent. Every case that is not found gives nullptr rather than throwing.
  const struct {
    const char* what;
    std::string devices;
    bool found;
  } cases[] = {
      {"ram in a variant",
       "<device Dname=\"D\">" + flash_only + algorithm + "<variant Dvariant=\"DV\">" + ram +
           "</variant></device>",
       true},
      {"ram and algorithm on the parent",
       "<family Dfamily=\"F\">" + ram + algorithm + "<device Dname=\"D\">" + flash_only +
           "</device></family>",
       true},
      {"algorithm on the grandparent",
       "<family Dfamily=\"F\">" + algorithm + "<subFamily DsubFamily=\"S\">" + ram +
           "<device Dname=\"D\">" + flash_only + "</device></subFamily></family>",
       true},
      {"ram only on the family, beyond the parent",
       "<family Dfamily=\"F\">" + ram + "<subFamily DsubFamily=\"S\"><device Dname=\"D\">" +
           flash_only + algorithm + "</device></subFamily></family>",
       false},
      {"no default algorithm",
       "<device Dname=\"D\">" + flash_only + ram +
           "<algorithm name=\"Flash/Test.FLM\" default=\"0\"/><algorithm name=\"Flash/Test.FLM\"/>"
           "</device>",
       false},
      {"algorithm file not in the pack",
       "<device Dname=\"D\">" + flash_only + ram +
           "<algorithm name=\"Flash/Missing.FLM\" default=\"1\"/></device>",
       false},
      {"no flash region", "<device Dname=\"D\">" + ram + algorithm + "</device>", false},
      {"a memory without name or id voids the list",
       "<device Dname=\"D\">" + flash_only + ram + algorithm +
           "<memory start=\"0x0\" size=\"0x1\"/></device>",
       false},
      {"an empty name is used, not the id",
       "<device Dname=\"D\">" + flash_only + algorithm +
           "<memory name=\"\" id=\"IRAM1\" start=\"0x20000000\" size=\"0x8000\"/></device>",
       false},
  };
  for (const auto& c : cases) {
    const fs::path pack = Devices(c.devices);
    const auto target = PackExtracter::ExtractTarget(pack, "D");
    // The case's description is streamed into the failure message, so a failing case names itself.
    EXPECT_EQ(target != nullptr, c.found) << c.what;
  }
}

TEST_F(PackExtracterTest, MemoriesOnlyOnTheFamilyAreCataloguedButGiveNoTarget) {
  const fs::path pack = Devices(
      "<family Dfamily=\"F\"><memory id=\"IROM1\" start=\"0x0\" size=\"0x100\"/>"
      "<memory id=\"IRAM1\" start=\"0x20000000\" size=\"0x1000\"/>"
      "<algorithm name=\"Flash/Test.FLM\" default=\"1\"/>"
      "<subFamily DsubFamily=\"S\"><device Dname=\"D\"/></subFamily></family>");
  const auto devices = PackExtracter::ExtractDeviceInfos(pack);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Memories.size(), 2u);
  // The family is two levels above the device. That is close enough for the catalogue's two
  // memories, but too far for the RAM that ExtractTarget needs.
  EXPECT_EQ(PackExtracter::ExtractTarget(pack, "D"), nullptr);
}

TEST_F(PackExtracterTest, BrokenDescriptionsOfTheChosenDeviceFailTheExtraction) {
  const std::string flash =
      "<memory id=\"IROM1\" start=\"0x08000000\" size=\"0x80000\"/>"
      "<algorithm name=\"Flash/Test.FLM\" default=\"1\"/>";
  // Unlike the missing pieces in RamAndAlgorithmAreLookedForFurtherUp, malformed values throw. A
  // nameless device anywhere in the chosen description fails the extraction even though D itself
  // is complete.
  const struct {
    const char* what;
    std::string devices;
  } cases[] = {
      {"ram without start",
       "<device Dname=\"D\">" + flash + "<memory id=\"IRAM1\" size=\"0x1000\"/></device>"},
      {"ram size not hexadecimal",
       "<device Dname=\"D\">" + flash +
           "<memory id=\"IRAM1\" start=\"0x0\" size=\"12k\"/></device>"},
      {"default algorithm without name",
       "<device Dname=\"D\"><memory id=\"IROM1\" start=\"0x0\" size=\"0x100\"/>"
       "<memory id=\"IRAM1\" start=\"0x20000000\" size=\"0x1000\"/><algorithm "
       "default=\"1\"/></device>"},
      {"a device without Dname", FullDevice("D") + "<device/>"},
      {"ram too small for the algorithm",
       "<device Dname=\"D\">" + flash +
           "<memory id=\"IRAM1\" start=\"0x20000000\" size=\"0x400\"/></device>"},
  };
  for (const auto& c : cases) {
    const fs::path pack = Devices(c.devices);
    // Every case must throw Exception rather than return nullptr.
    EXPECT_THROW(PackExtracter::ExtractTarget(pack, "D"), Exception) << c.what;
  }
  // The catalogue skips the nameless device instead.
  EXPECT_EQ(PackExtracter::ExtractDeviceInfos(Devices(FullDevice("D") + "<device/>")).size(), 1u);
}

TEST_F(PackExtracterTest, UnreadablePacksFail) {
  const fs::path good = Devices(FullDevice("D"));
  const std::vector<uint8_t> bytes = test::ReadFileBytes(good);

  const fs::path truncated = dir_.Path() / "truncated.pack";
  // Only the first half of the bytes is written, which cuts off the end of the zip, where the zip
  // format keeps its central directory.
  std::ofstream(truncated, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size() / 2));

  // The XML is never closed.
  const fs::path malformed = Pack({"<package><vendor>ACME</vendor><devices>"}, "malformed.pack");
  const fs::path empty = Pack({""}, "empty.pack");
  // A second root element follows the complete package.
  const fs::path two_roots = Pack({Description(FullDevice("D")) + "<package/>"}, "two_roots.pack");
  // This path is never written, so the file does not exist.
  const fs::path missing = dir_.Path() / "missing.pack";

  for (const fs::path& pack : {truncated, malformed, empty, two_roots, missing}) {
    EXPECT_THROW(PackExtracter::ExtractDeviceInfos(pack), Exception) << pack;
    // Both entry points must throw for each of the five packs.
    EXPECT_THROW(PackExtracter::ExtractTarget(pack, "D"), Exception) << pack;
  }
}

TEST_F(PackExtracterTest, DescriptionWithBadCrcFails) {
  const std::string description = Description(FullDevice("CRCDEVICE"));
  const fs::path pack = dir_.Path() / "crc.pack";
  // The description is the only entry. The search below must find its device name as raw bytes in
  // the file.
  test::WriteZip(pack, {{"ACME.pdsc", Bytes(description), true}});
  std::vector<uint8_t> bytes = test::ReadFileBytes(pack);
  const std::string marker = "CRCDEVICE";
  const auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(at, bytes.end());
  *at = 'X';
  std::ofstream(pack, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  EXPECT_THROW(PackExtracter::ExtractDeviceInfos(pack), Exception);
}

TEST_F(PackExtracterTest, PackWithoutDescriptionHasNoDevices) {
  const fs::path pack = dir_.Path() / "nothing.pack";
  test::WriteZip(pack, {{"Flash/Test.FLM", test::MakeFlm()}, {"readme.txt", Bytes("hi")}});
  // The FLM and readme entries are not descriptions, so the catalogue is empty and the target is
  // nullptr, with no exception.
  EXPECT_TRUE(PackExtracter::ExtractDeviceInfos(pack).empty());
  EXPECT_EQ(PackExtracter::ExtractTarget(pack, "D"), nullptr);
}

// Each device takes the family and sub-family that enclose it most closely, and their
// processor and memories; leaving an element leaves its scope.
TEST_F(PackExtracterTest, DevicesTakeTheInnermostEnclosingFamilyAndSubFamily) {
  const fs::path pack = Devices(R"(
    <family Dfamily="Outer">
      <processor Dcore="OuterCore"/>
      <memory id="IROM_OUTER" start="0x0" size="0x10"/>
      <device Dname="A"/>
      <subFamily DsubFamily="S1">
        <memory id="IRAM_S1" start="0x20000000" size="0x10"/>
        <family Dfamily="Inner">
          <processor Dcore="InnerCore"/>
          <device Dname="B"/>
          <subFamily DsubFamily="S2"><device Dname="C"/></subFamily>
        </family>
        <device Dname="D"/>
      </subFamily>
      <device Dname="E"><device Dname="F"/></device>
    </family>
    <device Dname="G"/>)");
  // B is inside Inner, which sits in S1, so it takes Inner's core and S1's RAM but not Outer's
  // IROM_OUTER. C's innermost subfamily is S2, which hides S1. Once Inner closes, D returns to
  // Outer. F, nested inside E, takes what E has, and G sits outside every family.
  const struct {
    const char* name;
    const char* family;
    const char* sub_family;
    const char* core;
    std::vector<std::string> memories;
  } expected[] = {
      {"A", "Outer", "", "OuterCore", {"IROM_OUTER"}},
      {"B", "Inner", "S1", "InnerCore", {"IRAM_S1"}},
      {"C", "Inner", "S2", "InnerCore", {}},
      {"D", "Outer", "S1", "OuterCore", {"IRAM_S1", "IROM_OUTER"}},
      {"E", "Outer", "", "OuterCore", {"IROM_OUTER"}},
      {"F", "Outer", "", "OuterCore", {"IROM_OUTER"}},
      {"G", "", "", "", {}},
  };
  const std::vector<DeviceInfo> devices = PackExtracter::ExtractDeviceInfos(pack);
  ASSERT_EQ(devices.size(), std::size(expected));
  for (size_t i = 0; i < devices.size(); ++i) {
    const auto& want = expected[i];
    EXPECT_EQ(devices[i].DeviceName, want.name);
    EXPECT_EQ(devices[i].Family, want.family) << want.name;
    EXPECT_EQ(devices[i].SubFamily, want.sub_family) << want.name;
    EXPECT_EQ(devices[i].Core, want.core) << want.name;
    std::vector<std::string> ids;
    // Memory ids are compared in order, which puts a subfamily's memories before its family's, as
    // D shows.
    for (const MemoryInfo& memory : devices[i].Memories) ids.push_back(memory.Id);
    EXPECT_EQ(ids, want.memories) << want.name;
  }
}

// However its devices are arranged, nested in one another or thousands in one family, a
// description costs the catalogue what as many devices side by side cost, not the square of
// their number: the 64 MiB description cap allows millions of them.
TEST_F(PackExtracterTest, DeviceArrangementsCostWhatDevicesSideBySideCost) {
  // 16000 devices give 16000 nesting levels in the nested case. A cost that grows with the square
  // of that count would show clearly against the baseline.
  constexpr size_t kCount = 16000;
  const auto devices = [](bool nest) {
    std::string text;
    for (size_t i = 0; i < kCount; ++i) {
      text += "<device Dname=\"D" + std::to_string(i) + "\">";
      // Side by side, each device closes at once. Nested, every closing tag follows all the
      // openings.
      if (!nest) text += "</device>";
    }
    if (nest) {
      for (size_t i = 0; i < kCount; ++i) text += "</device>";
    }
    return text;
  };
  const auto in_family = [](const std::string& elements) {
    return Description(
        "<family Dfamily=\"F\"><processor Dcore=\"C\"/><subFamily DsubFamily=\"S\">" + elements +
        "</subFamily></family>");
  };
  // The baseline has the same device list with no family, subfamily or processor to pass on.
  const fs::path baseline = Pack({Description(devices(false))}, "side_by_side.pack");
  const struct {
    const char* what;
    std::string description;
  } cases[] = {
      {"nested", in_family(devices(true))},
      {"side by side in one family", in_family(devices(false))},
  };
  for (const auto& c : cases) {
    // Both cases reuse one file name, so each one writes the pack again before it is timed.
    const fs::path pack = Pack({c.description}, "arranged.pack");
    const std::vector<DeviceInfo> found = PackExtracter::ExtractDeviceInfos(pack);
    ASSERT_EQ(found.size(), kCount) << c.what;
    EXPECT_EQ(found.back().Family, "F") << c.what;
    EXPECT_EQ(found.back().SubFamily, "S") << c.what;
    EXPECT_EQ(found.back().Core, "C") << c.what;
    // Each extraction is timed against the baseline. Passing the family's processor to every
    // device must not cost more than 4 times the plain list.
    EXPECT_LT(CostRatio([&] { PackExtracter::ExtractDeviceInfos(pack); },
                        [&] { PackExtracter::ExtractDeviceInfos(baseline); }),
              kSameCostBound)
        << c.what;
  }
}

// What one pack may add to the catalogue is bounded far above every real pack, so that a small
// crafted pack cannot multiply a family's memories or texts into every device and fill the
// memory at every start-up. Past a bound the whole pack is refused, naming the bound.
TEST_F(PackExtracterTest, PacksBeyondTheCatalogueLimitsAreRefused) {
  const auto memories = [](size_t count, const std::string& prefix = "IRAM") {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      text +=
          "<memory id=\"" + prefix + std::to_string(i) + "\" start=\"0x20000000\" size=\"0x100\"/>";
    }
    return text;
  };
  const auto devices = [](size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += "<device Dname=\"D" + std::to_string(i) + "\"/>";
    return text;
  };
  const auto family = [](const std::string& name, const std::string& contents) {
    return "<family Dfamily=\"" + name + "\">" + contents + "</family>";
  };
  // Entries count every device and every memory that applies to it.
  const size_t memories_each = 250;
  // Each device costs 1 entry for itself plus 250 for the family's memories. The floor of
  // kMaxCatalogueEntries / 251 devices therefore fits, and one more device passes the limit.
  const size_t entry_devices = PackExtracter::kMaxCatalogueEntries / (memories_each + 1);
  // The family name goes into each of the 1000 devices, so 1000 × (kMaxCatalogueTextBytes / 1000 +
  // 1) bytes exceed the text limit.
  const std::string long_name(PackExtracter::kMaxCatalogueTextBytes / 1000 + 1, 'F');

  // In the "memories past the limit" case, the family half, the subfamily half and the device's
  // own memory pass the per-device bound only in combination.
  const struct {
    const char* what;
    std::string devices;
    size_t expected_devices;  // 0: refused
    std::string named_limit;
  } cases[] = {
      {"devices at the limit", devices(PackExtracter::kMaxDevices), PackExtracter::kMaxDevices, ""},
      {"devices past the limit", devices(PackExtracter::kMaxDevices + 1), 0,
       std::to_string(PackExtracter::kMaxDevices) + " devices"},
      {"memories at the limit",
       family("F", memories(PackExtracter::kMaxMemoriesPerDevice) + devices(1)), 1, ""},
      {"memories past the limit",
       family("F", memories(PackExtracter::kMaxMemoriesPerDevice / 2, "FAM_RAM") +
                       "<subFamily DsubFamily=\"S\">" +
                       memories(PackExtracter::kMaxMemoriesPerDevice / 2, "SUB_RAM") +
                       "<device Dname=\"D\">" + memories(1, "OWN_RAM") + "</device></subFamily>"),
       0, std::to_string(PackExtracter::kMaxMemoriesPerDevice) + " memories"},
      {"entries at the limit", family("F", memories(memories_each) + devices(entry_devices)),
       entry_devices, ""},
      {"entries past the limit", family("F", memories(memories_each) + devices(entry_devices + 1)),
       0, std::to_string(PackExtracter::kMaxCatalogueEntries) + " catalogue entries"},
      {"text past the limit", family(long_name, devices(1000)), 0,
       std::to_string(PackExtracter::kMaxCatalogueTextBytes >> 20) + " MiB of text"},
  };
  for (const auto& c : cases) {
    const fs::path pack = Devices(c.devices);
    if (c.expected_devices != 0) {
      EXPECT_EQ(PackExtracter::ExtractDeviceInfos(pack).size(), c.expected_devices) << c.what;
      continue;
    }
    try {
      PackExtracter::ExtractDeviceInfos(pack);
      // Reaching this line means the extraction did not throw.
      ADD_FAILURE() << c.what << " was catalogued";
    } catch (const Exception& e) {
      // The message must contain the bound's text, for example the device count followed by "
      // devices", or the byte limit shifted right by 20 followed by " MiB of text".
      EXPECT_NE(e.Message().find(c.named_limit), std::string::npos)
          << c.what << ": " << e.Message();
    }
  }
}

// Each description stays below the cap of one entry, but together they inflate past the cap
// of one pack: the reading stops there instead of inflating gigabytes at every start-up.
TEST_F(PackExtracterTest, BytesInflatedFromOnePackAreCapped) {
  // Each description is padded to 3/8 of the pack cap. Two of them total 6/8; the third would
  // bring the total to 9/8.
  const size_t third = PackExtracter::kMaxPackInflatedBytes * 3 / 8;
  const auto padded = [&](const std::string& devices) {
    std::string text = Description(devices);
    // The spaces go before the devices element. They lengthen the text without changing what it
    // declares, and this requires the unpadded text to be shorter than third.
    text.insert(text.find("<devices>"), third - text.size(), ' ');
    return text;
  };
  const fs::path pack =
      Pack({padded(""), padded(""), padded(FullDevice("LAST"))}, "inflating.pack");
  const std::string limit = std::to_string(PackExtracter::kMaxPackInflatedBytes >> 20) + " MiB";
  // Both entry points must stop at the cap. LAST is only in the third description, so reaching it
  // means too much was read.
  for (const bool catalogue : {true, false}) {
    try {
      if (catalogue) {
        PackExtracter::ExtractDeviceInfos(pack);
      } else {
        PackExtracter::ExtractTarget(pack, "LAST");
      }
      ADD_FAILURE() << "the third description was read";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find(limit), std::string::npos) << e.Message();
    }
  }
}

TEST(PackExtracterParseHexTest, ReadsDescriptionNumbers) {
  // Surrounding spaces are trimmed, the prefix is matched without regard to case and is optional,
  // and digits are always read as hexadecimal, so "1024" is 0x1024. Each repeated "0x" is removed,
  // so "0x0x10" is 0x10.
  EXPECT_EQ(PackExtracter::ParseHexString(" 0X20000000 "), 0x20000000u);
  EXPECT_EQ(PackExtracter::ParseHexString("0x08000000"), 0x08000000u);
  EXPECT_EQ(PackExtracter::ParseHexString("1024"), 0x1024u);
  EXPECT_EQ(PackExtracter::ParseHexString("ffffFFFF"), 0xFFFFFFFFu);
  EXPECT_EQ(PackExtracter::ParseHexString("0x0x10"), 0x10u);
  // The rejected inputs are empty or space-only text, a bare prefix, a value over 32 bits, a
  // non-hex digit, a sign, and spaces inside the number.
  for (const char* bad : {"", "  ", "0x", "0x100000000", "12k", "-1", "0x 1 0"}) {
    EXPECT_THROW(PackExtracter::ParseHexString(bad), Exception) << bad;
  }
}

// Removing every "0x" from a long text costs what reading an equally long number costs, not
// the square of its length.
TEST(PackExtracterParseHexTest, ManyPrefixesCostNoMoreThanPlainDigits) {
  constexpr size_t kPrefixes = 160000;
  std::string prefixes;
  for (size_t i = 0; i < kPrefixes; ++i) prefixes += "0x";
  prefixes += "1F";
  // Leading zeros make the plain string as long as the prefixed one, 320002 characters, and keep
  // its value at 0x1F.
  const std::string digits = std::string(2 * kPrefixes, '0') + "1F";
  EXPECT_EQ(PackExtracter::ParseHexString(prefixes), 0x1Fu);
  EXPECT_EQ(PackExtracter::ParseHexString(digits), 0x1Fu);
  // The prefixed string is timed against the plain one, and must take less than 4 times as long.
  EXPECT_LT(CostRatio([&] { PackExtracter::ParseHexString(prefixes); },
                      [&] { PackExtracter::ParseHexString(digits); }),
            kSameCostBound);
}

TEST(ZipArchiveTest, EntryFileNamesFollowTheHostThatMadeThem) {
  test::TempDir dir;
  const fs::path path = dir.Path() / "names.zip";
  // With the fourth field true, backslash and colon stay part of the name. With it false, they
  // split the path just as a slash does.
  test::WriteZip(path, {{"a\\b:c.pdsc", Bytes("1"), false, true},
                        {"a\\b:c.pdsc.dos", Bytes("2"), false, false},
                        {"dir/file.FLM", Bytes("3"), false, false}});
  const ZipArchive archive(path);
  ASSERT_EQ(archive.EntryCount(), 3u);
  EXPECT_EQ(archive.EntryFileName(0), "a\\b:c.pdsc");
  EXPECT_EQ(archive.EntryFileName(1), "c.pdsc.dos");
  EXPECT_EQ(archive.EntryFileName(2), "file.FLM");
  // An index past the last entry gives an empty name, not an exception.
  EXPECT_EQ(archive.EntryFileName(3), "");
}

TEST(ZipArchiveTest, EntriesLargerThanTheCapAreRefused) {
  test::TempDir dir;
  const fs::path path = dir.Path() / "bomb.zip";
  test::WriteZip(path, {{"big.pdsc", std::vector<uint8_t>(100000, 0)}});
  const ZipArchive archive(path);
  // A cap equal to the entry's 100000 bytes passes, and one byte less throws.
  EXPECT_EQ(archive.ReadEntry(0, 100000).size(), 100000u);
  EXPECT_THROW(archive.ReadEntry(0, 99999), Exception);
  // A read at an index with no entry throws, unlike EntryFileName.
  EXPECT_THROW(archive.ReadEntry(7, 100000), Exception);
}

TEST(ZipArchiveTest, TheTotalInflatedFromOneArchiveIsCapped) {
  test::TempDir dir;
  const fs::path path = dir.Path() / "three.zip";
  test::WriteZip(path, {{"a", std::vector<uint8_t>(100, 'a')},
                        {"b", std::vector<uint8_t>(100, 'b')},
                        {"c", std::vector<uint8_t>(100, 'c')}});
  const ZipArchive exact(path, 300);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(exact.ReadEntry(i, 100).size(), 100u);
  // Three reads of 100 bytes use up the cap of 300 exactly. A fourth read throws IoError, even for
  // an entry that was already read.
  EXPECT_THROW(exact.ReadEntry(0, 100), IoError);  // a second read counts again

  const ZipArchive capped(path, 250);
  // The read of entry 2 and then entry 0 total 200 bytes, within the cap of 250. A third read
  // would bring the total to 300.
  EXPECT_EQ(capped.ReadEntry(2, 100).size(), 100u);
  EXPECT_EQ(capped.ReadEntry(0, 100).size(), 100u);
  try {
    capped.ReadEntry(1, 100);
    ADD_FAILURE() << "read past the archive's cap";
  } catch (const IoError& e) {
    EXPECT_NE(e.Message().find("250 bytes"), std::string::npos) << e.Message();
  }
}

// Real packs ------------------------------------------------------------------------------

class RealPackTest : public ::testing::Test {
 protected:
  fs::path RealPack(const fs::path& testdata, const std::string& description) {
    const fs::path pack = dir_.Path() / (description.substr(0, description.size() - 5) + ".pack");
    test::WriteRealPack(pack, testdata, description);
    return pack;
  }
  test::TempDir dir_;
};

// Returns the first device with that exact name, as a pointer into devices, or nullptr. The
// pointer is valid only while that vector lives unchanged.
const DeviceInfo* Named(const std::vector<DeviceInfo>& devices, const std::string& name) {
  for (const auto& device : devices) {
    if (device.DeviceName == name) return &device;
  }
  return nullptr;
}

TEST_F(RealPackTest, Stm32F1CatalogueAndTarget) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const fs::path pack = RealPack(testdata, "Keil.STM32F1xx_DFP.pdsc");
  const auto devices = PackExtracter::ExtractDeviceInfos(pack);
  EXPECT_EQ(devices.size(), 95u);
  const DeviceInfo* ze = Named(devices, "STM32F103ZE");
  ASSERT_NE(ze, nullptr);
  EXPECT_EQ(ze->Vendor, "ST");
  EXPECT_EQ(ze->Family, "STM32F1 Series");
  EXPECT_EQ(ze->SubFamily, "STM32F103");
  EXPECT_EQ(ze->PackFileName, "Keil.STM32F1xx_DFP.pack");
  // The device's own processor element names no core: the family's is taken.
  EXPECT_EQ(ze->Core, "Cortex-M3");
  EXPECT_EQ(ze->Clock, "72000000");
  EXPECT_EQ(ze->Endian, "Little-endian");
  const std::vector<MemoryInfo> memories{
      {"IROM1", "0x08000000", "0x00080000", true, true, "Flash"},
      {"IRAM1", "0x20000000", "0x00010000", false, true, "RAM"},
  };
  EXPECT_EQ(ze->Memories, memories);

  const auto target = PackExtracter::ExtractTarget(pack, "STM32F103ZE");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->Name(), "STM32F103ZE");
  const auto& algo = *target->FlashAlgo();
  // 0x2000FED0 is 0x130 below the top of IRAM1 at 0x20010000. StaticBase, 0x2000FFFC, is 4 bytes
  // below that same top.
  EXPECT_EQ(algo.LoadAddress, 0x2000FED0u);
  EXPECT_EQ(algo.PcInit, 0x2000FED5u);
  // The first buffer is 0x400 below LoadAddress, and the second is 0x400 below the first.
  EXPECT_EQ(algo.PageBuffers, (std::vector<uint32_t>{0x2000FAD0, 0x2000F6D0}));
  EXPECT_EQ(algo.StaticBase, 0x2000FFFCu);
  EXPECT_EQ(algo.PageSize, 0x400u);
  EXPECT_EQ(algo.SectorSize, 0x800u);
  const auto flash = target->MemoryMap().FirstFlashRegion();
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->Name, "irom1");
  EXPECT_EQ(flash->End, 0x0807FFFFu);
  // Regions keep the description's order: flash first, then RAM.
  EXPECT_EQ(target->MemoryMap().Regions()[1]->Name, "iram1");
}

TEST_F(RealPackTest, Stm32L4RamComesFromTheSubfamily) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const fs::path pack = RealPack(testdata, "Keil.STM32L4xx_DFP.pdsc");
  const auto devices = PackExtracter::ExtractDeviceInfos(pack);
  EXPECT_EQ(devices.size(), 255u);
  const DeviceInfo* rg = Named(devices, "STM32L471RGTx");
  ASSERT_NE(rg, nullptr);
  EXPECT_EQ(rg->Vendor, "ST");
  EXPECT_EQ(rg->SubFamily, "STM32L471");
  EXPECT_EQ(rg->Core, "Cortex-M4");
  EXPECT_TRUE(rg->Fpu);  // "SP_FPU"
  EXPECT_TRUE(rg->Mpu);  // "MPU"
  EXPECT_EQ(rg->Clock, "80000000");
  ASSERT_EQ(rg->Memories.size(), 3u);
  // Index 1 means SRAM1 is the second of the three memories.
  EXPECT_EQ(rg->Memories[1], (MemoryInfo{"SRAM1", "0x20000000", "0x00018000", false, true, "RAM"}));

  // Image 0x228 bytes at the top of SRAM1 (0x20000000, 0x18000); Init at 0x73.
  const auto target = PackExtracter::ExtractTarget(pack, "STM32L471RGTx");
  ASSERT_NE(target, nullptr);
  const auto& algo = *target->FlashAlgo();
  EXPECT_EQ(algo.LoadAddress, 0x20017DD8u);
  // 0x20017DD8 + 4 + 0x73 = 0x20017E4F.
  EXPECT_EQ(algo.PcInit, 0x20017E4Fu);
  // 0x20017DD8 - 0x400 = 0x200179D8, and the expected first buffer, 0x200179D0, is the 16-byte
  // boundary below it. The second buffer is 0x400 lower.
  EXPECT_EQ(algo.PageBuffers, (std::vector<uint32_t>{0x200179D0, 0x200175D0}));
  EXPECT_EQ(algo.StaticBase, 0x20017FFCu);
  EXPECT_EQ(target->MemoryMap().Regions().size(), 3u);
  EXPECT_EQ(target->MemoryMap().Regions()[1]->Name, "sram1");
}

TEST_F(RealPackTest, Stm32H7SubstringFindsTheFirstDeviceAndTheParentAlgorithm) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const fs::path pack = RealPack(testdata, "Keil.STM32H7xx_DFP.pdsc");
  EXPECT_EQ(PackExtracter::ExtractDeviceInfos(pack).size(), 166u);
  // Image 0x3E4 bytes at the top of DTCMRAM (0x20000000, 0x20000); Init at 0x07.
  const auto target = PackExtracter::ExtractTarget(pack, "STM32H743");
  ASSERT_NE(target, nullptr);
  // "STM32H743" matches no name exactly, so the first device in the pack whose name contains it is
  // taken.
  EXPECT_EQ(target->Name(), "STM32H743AGIx");
  const auto& algo = *target->FlashAlgo();
  EXPECT_EQ(algo.LoadAddress, 0x2001FC1Cu);
  // 0x2001FC1C + 4 + 0x07 = 0x2001FC27.
  EXPECT_EQ(algo.PcInit, 0x2001FC27u);
  // 0x2001FC1C - 0x400 = 0x2001F81C, and the expected 0x2001F810 is the 16-byte boundary below it.
  EXPECT_EQ(algo.PageBuffers, (std::vector<uint32_t>{0x2001F810, 0x2001F410}));
  EXPECT_EQ(algo.SectorSize, 0x20000u);
  const auto flash = target->MemoryMap().FirstFlashRegion();
  // FirstFlashRegion gives flash_bank1, whose sector size matches the algorithm's 0x20000.
  EXPECT_EQ(flash->Name, "flash_bank1");
  EXPECT_EQ(flash->SectorSize, 0x20000u);
}

TEST_F(RealPackTest, TutorialPackOneBufferAndMissingAlgorithm) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const fs::path pack = RealPack(testdata, "ACME.ACMECM4_DFP.pdsc");
  const auto devices = PackExtracter::ExtractDeviceInfos(pack);
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].Vendor, "ACME");
  EXPECT_EQ(devices[0].Clock, "50000000");
  // 0x800 bytes of RAM hold the 0x24-byte image and one 0x400-byte page buffer.
  const auto target = PackExtracter::ExtractTarget(pack, "ACMECM4110");
  ASSERT_NE(target, nullptr);
  // 0x20000800 - 0x24 = 0x200007DC, the top of the 0x800 bytes of RAM less the image.
  EXPECT_EQ(target->FlashAlgo()->LoadAddress, 0x200007DCu);
  EXPECT_EQ(target->FlashAlgo()->PageBuffers, (std::vector<uint32_t>{0x200003D0}));
  // With only one buffer, the stack begins at that buffer's address.
  EXPECT_EQ(target->FlashAlgo()->BeginStack, 0x200003D0u);
  EXPECT_EQ(target->FlashAlgo()->SectorSize, 0x2000u);
  // ACMECM4XXX_32.FLM is not in the pack.
  EXPECT_EQ(PackExtracter::ExtractTarget(pack, "ACMECM4120"), nullptr);
}

}  // namespace
}  // namespace ostrella
