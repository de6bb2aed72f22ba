/*
 * Builds test device records and writes a packs folder from them. TestDevice fills a DeviceInfo
 * and gives its memories numbered ids and start addresses. MakeCatalogue groups the devices by
 * pack file and writes one zipped description per pack, holding each device's name and processor
 * attributes. It then writes the catalogue index with the devices as given, and only after that
 * opens a PackManager over the folder.
 */
#include "tests/app/common/TestCatalogue.h"

#include <fstream>
#include <map>

#include "shared/TargetIndexJson.h"
#include "tests/Targets/Packs/TestPacks.h"

namespace ostrella::test {

namespace {

constexpr const char* kDefaultPackFile = "Test.pack";

// Replaces the four characters that could end a double-quoted attribute value or start markup;
// apostrophes pass unchanged because every attribute written here is in double quotes.
std::string XmlEscaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

DeviceInfo TestDevice(std::string vendor, std::string name, std::string core,
                      std::vector<TestMemory> memories, std::string family) {
  DeviceInfo device;
  device.Vendor = std::move(vendor);
  device.DeviceName = std::move(name);
  device.Core = std::move(core);
  device.Family = std::move(family);
  int number = 0;
  for (auto& memory : memories) {
    MemoryInfo info;
    // Numbers count from one: the first memory gets "M1" and start "0x10000000", the second "M2"
    // and "0x20000000"; the tenth gets "0x100000000", nine hex digits.
    info.Id = "M" + std::to_string(++number);
    info.Start = "0x" + std::to_string(number) + "0000000";
    info.Size = std::move(memory.size);
    info.Type = std::move(memory.type);
    device.Memories.push_back(std::move(info));
  }
  return device;
}

PackManager MakeCatalogue(const std::filesystem::path& packs, std::vector<DeviceInfo> devices) {
  std::filesystem::create_directories(packs);
  std::map<std::string, std::string> pack_devices;
  TargetIndex index;
  for (auto& device : devices) {
    // The default is set on the copy that also goes into the index, so the catalogue names the
    // pack that holds the device.
    if (device.PackFileName.empty()) device.PackFileName = kDefaultPackFile;
    // The pack gives the entry's processor as the entry has it: the rescan takes a device's
    // processor attributes from its pack.
    const auto attribute = [](const char* name, const std::string& value) {
      return std::string(" ") + name + "=\"" + XmlEscaped(value) + "\"";
    };
    // A std::map keyed by file name, so each pack gathers its devices' lines in input order, and
    // packs are written in name order.
    pack_devices[device.PackFileName] +=
        "<device Dname=\"" + XmlEscaped(device.DeviceName) + "\"><processor" +
        attribute("Dcore", device.Core) + attribute("DcoreVersion", device.CoreVersion) +
        attribute("Dfpu", device.Fpu ? "1" : "0") + attribute("Dmpu", device.Mpu ? "1" : "0") +
        attribute("Dendian", device.Endian) + attribute("Dclock", device.Clock) + "/></device>\n";
    index.Devices.Set(device.DeviceName, device);
  }
  for (const auto& [file, xml] : pack_devices) {
    // Each pack holds a single "Test.pdsc" with all its devices under one family "F", whatever
    // device.Family says; the index keeps the family as given.
    WriteZip(packs / file,
             {{"Test.pdsc", Bytes(Description("<family Dfamily=\"F\">\n" + xml + "</family>\n"))}});
  }
  // Truncation replaces an index left by an earlier call on the same folder.
  std::ofstream(packs / PackManager::kIndexFileName, std::ios::binary | std::ios::trunc)
      << TargetIndexJson::Write(index);
  return PackManager(packs);
}

}  // namespace ostrella::test
