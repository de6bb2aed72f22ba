/*
 * Tests the writer's compact text, its fixed field order and its escaping, and checks that the
 * reader skips unknown and null values while rejecting wrong types and invalid UTF-8. It also
 * checks that DeviceMap keeps insertion order when an entry is replaced or erased.
 */
#include "shared/TargetIndexJson.h"

#include <gtest/gtest.h>

#include "core/Utils/Exceptions.h"

namespace ostrella {
namespace {

// Built alike for every name except DeviceName, so the written device texts differ only in that
// value.
DeviceInfo Device(const std::string& name) {
  DeviceInfo device;
  device.DeviceName = name;
  device.Vendor = "ST";
  device.Family = "STM32F1 Series";
  device.SubFamily = "STM32F103";
  device.PackFileName = "Keil.STM32F1xx_DFP.pack";
  device.Core = "Cortex-M3";
  device.CoreVersion = "r1p1";
  device.Fpu = false;
  device.Mpu = true;
  device.Endian = "Little-endian";
  device.Clock = "72000000";
  device.Memories = {{"IROM1", "0x08000000", "0x00080000", true, true, "Flash"},
                     {"IRAM1", "0x20000000", "0x00010000", false, true, "RAM"}};
  return device;
}

TEST(TargetIndexJsonTest, WritesCompactInFixedOrderAndVersionOne) {
  TargetIndex index;
  // Set to 7 to show that the writer ignores it and writes 1.
  index.Version = 7;
  index.Devices.Set("Z1", Device("Z1"));
  index.Devices.Set("A1", Device("A1"));
  const std::string text = TargetIndexJson::Write(index);
  const std::string device =
      R"({"deviceName":"Z1","vendor":"ST","family":"STM32F1 Series","subFamily":"STM32F103",)"
      R"("packFileName":"Keil.STM32F1xx_DFP.pack","core":"Cortex-M3","coreVersion":"r1p1",)"
      R"("fpu":false,"mpu":true,"endian":"Little-endian","clock":"72000000","memories":[)"
      R"({"id":"IROM1","start":"0x08000000","size":"0x00080000","startup":true,"default":true,"type":"Flash"},)"
      R"({"id":"IRAM1","start":"0x20000000","size":"0x00010000","startup":false,"default":true,"type":"RAM"}]})";
  std::string a1 = device;
  // The first "Z1" in the device text is the deviceName value, which gives A1's text.
  a1.replace(a1.find("Z1"), 2, "A1");
  // Devices are written in insertion order, Z1 before A1, not sorted by name.
  EXPECT_EQ(text, R"({"version":1,"devices":{"Z1":)" + device + R"(,"A1":)" + a1 + "}}");

  // Reading it back keeps the catalogue order, the keys and every field.
  const auto read = TargetIndexJson::Read(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Version, 1);
  std::vector<std::string> names;
  for (const auto& [name, info] : read->Devices) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Z1", "A1"}));
  // The read device compares equal to a freshly built one, so every field and memory round-trips.
  EXPECT_EQ(*read->Devices.Find("A1"), Device("A1"));
}

TEST(TargetIndexJsonTest, EscapesTextsSoTheyReadBack) {
  TargetIndex index;
  // A quote, a backslash and non-ASCII in the key and name, plus a newline in the clock, all of
  // which must be escaped or passed through by the writer.
  DeviceInfo device = Device("Q\"uote\\中文");
  device.Clock = "line\nbreak";
  index.Devices.Set(device.DeviceName, device);
  const auto read = TargetIndexJson::Read(TargetIndexJson::Write(index));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->Devices.Find("Q\"uote\\中文"), device);
}

TEST(TargetIndexJsonTest, InvalidUtf8CannotBeWritten) {
  TargetIndex index;
  DeviceInfo device = Device("D");
  // 0xFF can never appear in valid UTF-8, so the writer throws instead of producing an unreadable
  // file.
  device.Vendor = "bad \xFF byte";
  index.Devices.Set("D", device);
  EXPECT_THROW(TargetIndexJson::Write(index), Exception);
}

TEST(TargetIndexJsonTest, ReadingIsLenientWhereTheFileFormAllows) {
  // A null root yields no catalogue rather than an error.
  EXPECT_FALSE(TargetIndexJson::Read("null"));
  EXPECT_FALSE(TargetIndexJson::Read(" null \n"));

  const auto empty = TargetIndexJson::Read("{}");
  ASSERT_TRUE(empty);
  // A missing version reads as 1.
  EXPECT_EQ(empty->Version, 1);
  EXPECT_TRUE(empty->Devices.Empty());

  // A leading byte-order mark and unknown properties are skipped. Null values are dropped: a null
  // field stays at its default, a null memory or device is left out, and null memories read as an
  // empty list.
  const auto read = TargetIndexJson::Read(
      "\xEF\xBB\xBF"
      R"({"extra":[1,2],"devices":{"A":{"deviceName":null,"other":5,"memories":[null,{"id":"M","x":1}]},)"
      R"("Gone":null,"B":{"memories":null}},"version":2})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Version, 2);
  ASSERT_EQ(read->Devices.Size(), 2u);
  const DeviceInfo* a = read->Devices.Find("A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->DeviceName, "");
  ASSERT_EQ(a->Memories.size(), 1u);
  EXPECT_EQ(a->Memories[0].Id, "M");
  // The memory gave no startup, so it keeps the false default.
  EXPECT_FALSE(a->Memories[0].Startup);
  EXPECT_FALSE(read->Devices.Contains("Gone"));
  EXPECT_TRUE(read->Devices.Find("B")->Memories.empty());

  // Unknown properties are skipped whole, however deep; a repeated property takes the last value.
  const auto nested = TargetIndexJson::Read(
      R"({"devices":{"X":{}},"devices":{"A":{"x":{"memories":[1],"fpu":"no"},"y":[[{"id":5}],null],)"
      R"("memories":[{"id":"first"}],"memories":[{"id":"M","z":{"a":[true]}}],"vendor":"V1","vendor":"V2"}}})");
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->Devices.Size(), 1u);
  const DeviceInfo* deep = nested->Devices.Find("A");
  ASSERT_NE(deep, nullptr);
  // The later of two repeated properties wins, here V2 over V1, and "memories" likewise.
  EXPECT_EQ(deep->Vendor, "V2");
  ASSERT_EQ(deep->Memories.size(), 1u);
  EXPECT_EQ(deep->Memories[0].Id, "M");

  // The older flat form has no known property: an empty catalogue of version 1.
  const auto flat = TargetIndexJson::Read(R"({"STM32F103ZE":"Keil.STM32F1xx_DFP.pack"})");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->Version, 1);
  EXPECT_TRUE(flat->Devices.Empty());
}

TEST(TargetIndexJsonTest, WrongTypesMakeTheFileUnreadable) {
  // Each text throws Exception. The cases cover an empty or cut text, a non-object root, a wrong
  // value type, an out-of-range or fractional version, invalid UTF-8, and a second value after the
  // root.
  const char* cases[] = {
      "",
      "{",
      "[]",
      "5",
      R"({"version":"1"})",
      R"({"version":null})",
      R"({"version":1.0})",
      R"({"version":2147483648})",
      R"({"version":true})",
      R"({"devices":[]})",
      R"({"devices":{"A":"x"}})",
      R"({"devices":{"A":{"deviceName":5}}})",
      R"({"devices":{"A":{"fpu":"true"}}})",
      R"({"devices":{"A":{"mpu":null}}})",
      R"({"devices":{"A":{"memories":{}}}})",
      R"({"devices":{"A":{"memories":[3]}}})",
      R"({"devices":{"A":{"memories":[{"startup":1}]}}})",
      R"({"devices":{"A":{"memories":[{"start":256}]}}})",
      "{\"devices\":{\"A\":{\"vendor\":\"\xFF\"}}}",
      R"({"version":1} {})",
      R"({"devices":{"A":{"memories":[{"id":"M"},"x"]}}})",
  };
  for (const char* text : cases) {
    EXPECT_THROW(TargetIndexJson::Read(text), Exception) << text;
  }
  // Only the type and range of the version are checked, so a negative value is accepted.
  EXPECT_EQ(TargetIndexJson::Read(R"({"version":-3})")->Version, -3);
}

TEST(DeviceMapTest, ReplacesInPlaceAndKeepsOrderAfterRemoval) {
  DeviceMap map;
  map.Set("C", Device("C"));
  map.Set("A", Device("A"));
  map.Set("B", Device("B"));
  DeviceInfo changed = Device("A");
  changed.PackFileName = "other.pack";
  // Set on an existing key replaces the value where it stands, so A keeps its place before B.
  map.Set("A", changed);
  // EraseIf returns how many entries it removed.
  EXPECT_EQ(map.EraseIf([](const DeviceInfo& d) { return d.DeviceName == "C"; }), 1u);
  std::vector<std::string> names;
  for (const auto& [name, info] : map) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(map.Find("A")->PackFileName, "other.pack");
  // Lookup is case-sensitive: "a" does not find "A".
  EXPECT_EQ(map.Find("a"), nullptr);
  EXPECT_FALSE(map.Contains("C"));
}

}  // namespace
}  // namespace ostrella
