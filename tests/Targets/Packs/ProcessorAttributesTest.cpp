/*
 * Checks how PackExtracter::ExtractDeviceInfos fills a device's processor fields from the
 * processor elements of a pack description. The fixture writes a one-device description into a
 * temporary pack, with an optional processor element at each of the family, sub-family and device
 * levels, and reads it back. The synthetic tests vary those elements to show which level's
 * attribute wins, which FPU and MPU words count as present, and that only a level's first element
 * counts. RealProcessorTest runs the same reader over real descriptions taken from the test data.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Targets/Packs/PackExtracter.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

// The "processor" attributes of one device named D, below a family and a sub-family; each
// argument is the attribute text of that level's processor element, or none for no element.
class ProcessorAttributesTest : public ::testing::Test {
 protected:
  // Null marks a level with no processor element at all, unlike an element whose attribute text is
  // empty.
  static constexpr const char* kNone = nullptr;

  DeviceInfo Device(const char* family, const char* sub_family, const char* device) {
    // The attribute text is pasted in raw, so a caller can close the element early and open a
    // second one, as FirstProcessorElementOfALevelCounts does.
    const auto processor = [](const char* attributes) {
      return attributes == kNone ? std::string() : "<processor " + std::string(attributes) + "/>";
    };
    // The levels have the fixed names F, S and D, with one of each, so only the processor elements
    // differ between calls.
    const std::string devices = "<family Dfamily=\"F\">" + processor(family) +
                                "<subFamily DsubFamily=\"S\">" + processor(sub_family) +
                                "<device Dname=\"D\">" + processor(device) +
                                "</device></subFamily></family>";
    const fs::path pack = dir_.Path() / "Test.pack";
    test::WriteZip(pack, {{"ACME.Test.pdsc", test::Bytes(test::Description(devices))}});
    // EXPECT rather than ASSERT lets the helper return a value. On a wrong count it still gives
    // the first device, or a default one when none was read, so the caller's checks also run and
    // report.
    const std::vector<DeviceInfo> read = PackExtracter::ExtractDeviceInfos(pack);
    EXPECT_EQ(read.size(), 1u);
    return read.empty() ? DeviceInfo() : read.front();
  }

  // The pack is rewritten at the same path on every call, so each loop iteration below reads only
  // what it just wrote.
  test::TempDir dir_;
};

// What a device's entry says of its processor.
struct Processor {
  // Each string field is expected as "" when no level gives the attribute, as the cases' want
  // values show.
  const char* core;
  const char* core_version;
  bool fpu;
  bool mpu;
  const char* endian;
  const char* clock;
};

// Every attribute comes from the nearest level that gives it, whichever level that is.
TEST_F(ProcessorAttributesTest, EachAttributeComesFromTheNearestLevelThatGivesIt) {
  // The family gives all six attributes, so each case shows which of them a lower level replaces.
  const char* kFamily =
      R"(Dcore="Cortex-M3" DcoreVersion="r1p1" Dfpu="0" Dmpu="0" Dendian="Little-endian")"
      R"( Dclock="1000")";
  // In "sub-family between", for instance, the core Cortex-M4 and SP_FPU come from the sub-family,
  // the core version r1p1 from the family, and the clock 80 from the device. In "an empty value
  // hides nothing", an attribute given as "" counts as not given, so the value above shows
  // through.
  const struct {
    const char* what;
    const char* family;
    const char* sub_family;
    const char* device;
    Processor want;
  } cases[] = {
      {"family alone",
       kFamily,
       kNone,
       kNone,
       {"Cortex-M3", "r1p1", false, false, "Little-endian", "1000"}},
      {"device gives its clock",
       kFamily,
       kNone,
       R"(Dclock="72000000")",
       {"Cortex-M3", "r1p1", false, false, "Little-endian", "72000000"}},
      {"device gives all but the core",
       R"(Dcore="Cortex-M3" DcoreVersion="r1p1")",
       kNone,
       R"(Dfpu="0" Dmpu="1" Dendian="Little-endian" Dclock="72000000")",
       {"Cortex-M3", "r1p1", false, true, "Little-endian", "72000000"}},
      {"sub-family between",
       kFamily,
       R"(Dcore="Cortex-M4" Dfpu="SP_FPU")",
       R"(Dclock="80")",
       {"Cortex-M4", "r1p1", true, false, "Little-endian", "80"}},
      {"device's own win",
       kFamily,
       R"(Dcore="Cortex-M4" Dclock="80")",
       R"(Dcore="Cortex-M0" DcoreVersion="r0p0" Dendian="Big-endian" Dclock="8")",
       {"Cortex-M0", "r0p0", false, false, "Big-endian", "8"}},
      {"a no below overrides a yes above",
       R"(Dcore="Cortex-M4" Dfpu="SP_FPU" Dmpu="MPU")",
       kNone,
       R"(Dfpu="0" Dmpu="NO_MPU")",
       {"Cortex-M4", "", false, false, "", ""}},
      {"a yes below overrides a no above",
       R"(Dfpu="NO_FPU" Dmpu="0")",
       R"(Dmpu="1")",
       R"(Dfpu="DP_FPU")",
       {"", "", true, true, "", ""}},
      {"an empty value hides nothing",
       kFamily,
       R"(Dcore="")",
       R"(Dclock="" Dfpu="")",
       {"Cortex-M3", "r1p1", false, false, "Little-endian", "1000"}},
      {"sub-family alone",
       kNone,
       R"(Dcore="Cortex-M33" Dclock="160")",
       R"(Dmpu="MPU")",
       {"Cortex-M33", "", false, true, "", "160"}},
      {"no processor anywhere", kNone, kNone, kNone, {"", "", false, false, "", ""}},
  };
  // Each case writes and reads its own pack, and c.what names the case in any failure.
  for (const auto& c : cases) {
    const DeviceInfo got = Device(c.family, c.sub_family, c.device);
    EXPECT_EQ(got.Core, c.want.core) << c.what;
    EXPECT_EQ(got.CoreVersion, c.want.core_version) << c.what;
    EXPECT_EQ(got.Fpu, c.want.fpu) << c.what;
    EXPECT_EQ(got.Mpu, c.want.mpu) << c.what;
    EXPECT_EQ(got.Endian, c.want.endian) << c.what;
    EXPECT_EQ(got.Clock, c.want.clock) << c.what;
  }
}

// The words a pack writes for an FPU or an MPU, at each level; the words are the schema's own,
// matched as written.
TEST_F(ProcessorAttributesTest, FpuAndMpuWordsAtEveryLevel) {
  // Each word is tried alone at one level, so any flag that is set can come only from it. Values
  // match case-sensitively and untrimmed, so "sp_fpu", "true" and " 1" count as absent, and so
  // does "FPU" given for Dmpu.
  const struct {
    const char* attribute;
    const char* value;
    bool present;
  } words[] = {
      {"Dfpu", "1", true},       {"Dfpu", "FPU", true},   {"Dfpu", "SP_FPU", true},
      {"Dfpu", "DP_FPU", true},  {"Dfpu", "0", false},    {"Dfpu", "NO_FPU", false},
      {"Dfpu", "sp_fpu", false}, {"Dfpu", "true", false}, {"Dfpu", " 1", false},
      {"Dmpu", "1", true},       {"Dmpu", "MPU", true},   {"Dmpu", "0", false},
      {"Dmpu", "NO_MPU", false}, {"Dmpu", "mpu", false},  {"Dmpu", "FPU", false},
  };
  for (const auto& word : words) {
    // For example, {"Dfpu", "SP_FPU"} becomes Dfpu="SP_FPU"; the levels below point into this
    // string, which lives through the inner loop.
    const std::string attribute = std::string(word.attribute) + "=\"" + word.value + "\"";
    const struct {
      const char* level;
      const char* family;
      const char* sub_family;
      const char* device;
    } levels[] = {
        {"family", attribute.c_str(), kNone, kNone},
        {"sub-family", kNone, attribute.c_str(), kNone},
        {"device", kNone, kNone, attribute.c_str()},
    };
    for (const auto& level : levels) {
      const DeviceInfo got = Device(level.family, level.sub_family, level.device);
      const bool is_fpu = std::string(word.attribute) == "Dfpu";
      // A Dfpu word may set only Fpu and a Dmpu word only Mpu; the other flag must stay false.
      EXPECT_EQ(got.Fpu, is_fpu && word.present) << attribute << " on the " << level.level;
      EXPECT_EQ(got.Mpu, !is_fpu && word.present) << attribute << " on the " << level.level;
    }
  }
}

// Within a level the first processor element counts, as for a dual-core device whose first
// element is its main core.
TEST_F(ProcessorAttributesTest, FirstProcessorElementOfALevelCounts) {
  // Each text closes its element and opens a second one. The family's first element gives
  // Cortex-M4 and clock 1, and the device's first gives DP_FPU. The second elements' Cortex-M0,
  // Big-endian, clock 2 and MPU must all be ignored.
  const DeviceInfo got = Device(
      R"(Dcore="Cortex-M4" Dclock="1"/><processor Dcore="Cortex-M0" Dclock="2" Dendian="Big-endian")",
      kNone, R"(Pname="CM7" Dfpu="DP_FPU"/><processor Pname="CM4" Dcore="Cortex-M4" Dmpu="MPU")");
  EXPECT_EQ(got.Core, "Cortex-M4");
  EXPECT_EQ(got.Clock, "1");
  EXPECT_EQ(got.Endian, "");  // only the family's second element names it
  EXPECT_TRUE(got.Fpu);
  EXPECT_FALSE(got.Mpu);
}

class RealProcessorTest : public ::testing::Test {
 protected:
  // Builds a pack from a real description in the test data and returns every device it lists.
  std::vector<DeviceInfo> Read(const fs::path& testdata, const std::string& description) {
    const fs::path pack = dir_.Path() / "Real.pack";
    test::WriteRealPack(pack, testdata, description);
    return PackExtracter::ExtractDeviceInfos(pack);
  }
  test::TempDir dir_;
};

// Searches by DeviceName. A missing name adds a failure and returns one shared default device, so
// the caller's checks run against its fields instead of stopping the test.
const DeviceInfo& Named(const std::vector<DeviceInfo>& devices, const std::string& name) {
  for (const DeviceInfo& device : devices) {
    if (device.DeviceName == name) return device;
  }
  ADD_FAILURE() << name << " is missing";
  static const DeviceInfo kMissing;
  return kMissing;
}

// STM32F1 devices name only their clock and flags; the family gives the core.
TEST_F(RealProcessorTest, Stm32F1DevicesHaveTheFamilyCoreAndTheirOwnClock) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const auto devices = Read(testdata, "Keil.STM32F1xx_DFP.pdsc");
  // ASSERT stops the test on a wrong count, before the per-device checks run over a list that is
  // not the expected one.
  ASSERT_EQ(devices.size(), 95u);
  for (const DeviceInfo& device : devices) {
    EXPECT_EQ(device.Core, "Cortex-M3") << device.DeviceName;
    EXPECT_EQ(device.CoreVersion, "r1p1") << device.DeviceName;
    EXPECT_FALSE(device.Fpu) << device.DeviceName;
    // Each device must carry some clock, since in this pack the clock comes from the devices
    // rather than the family.
    EXPECT_FALSE(device.Clock.empty()) << device.DeviceName;
  }
  const DeviceInfo& c8 = Named(devices, "STM32F103C8");
  EXPECT_EQ(c8.Clock, "72000000");
  EXPECT_EQ(c8.Endian, "Little-endian");
  EXPECT_FALSE(c8.Mpu);
  EXPECT_EQ(Named(devices, "STM32F100C4").Clock, "24000000");
}

// Words rather than "1": STM32L4 says SP_FPU and MPU on its family, STM32H7 DP_FPU and MPU on
// each device, the dual-core ones their Cortex-M7 first.
TEST_F(RealProcessorTest, FpuAndMpuWordsOfRealPacks) {
  OSTRELLA_REQUIRE_TESTDATA(testdata);
  const auto l4 = Read(testdata, "Keil.STM32L4xx_DFP.pdsc");
  // Two devices are checked for values the family gives to every device it holds.
  for (const char* name : {"STM32L471RGTx", "STM32L412CBTx"}) {
    const DeviceInfo& device = Named(l4, name);
    EXPECT_EQ(device.Core, "Cortex-M4") << name;
    EXPECT_TRUE(device.Fpu) << name;
    EXPECT_TRUE(device.Mpu) << name;
    EXPECT_EQ(device.Clock, "80000000") << name;
  }
  // The STM32L4R5 sub-family raises the clock alone.
  const DeviceInfo& r5 = Named(l4, "STM32L4R5AGIx");
  EXPECT_EQ(r5.Core, "Cortex-M4");
  EXPECT_TRUE(r5.Fpu);
  EXPECT_EQ(r5.Clock, "120000000");
  const auto h7 = Read(testdata, "Keil.STM32H7xx_DFP.pdsc");
  // One single-core and one dual-core name are checked, so the first-element rule is shown on real
  // data too.
  for (const char* name : {"STM32H743VITx", "STM32H745ZITx"}) {
    const DeviceInfo& device = Named(h7, name);
    EXPECT_EQ(device.Core, "Cortex-M7") << name;
    EXPECT_TRUE(device.Fpu) << name;
    EXPECT_TRUE(device.Mpu) << name;
    EXPECT_EQ(device.Clock, "480000000") << name;
  }
}

}  // namespace
}  // namespace ostrella
