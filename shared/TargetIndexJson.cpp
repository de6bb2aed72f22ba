#include "shared/TargetIndexJson.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/Utils/Exceptions.h"

namespace ostrella {
namespace {

using nlohmann::json;

[[noreturn]] void WrongType(const std::string& where, const char* expected) {
  throw Exception("the value of " + where + " is not " + expected);
}

std::string Text(const json& object, const char* name, const std::string& where) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_string()) WrongType(where + "." + name, "a string");
  return found->get<std::string>();
}

bool Flag(const json& object, const char* name, const std::string& where) {
  const auto found = object.find(name);
  if (found == object.end()) return false;
  if (!found->is_boolean()) WrongType(where + "." + name, "true or false");
  return found->get<bool>();
}

MemoryInfo ReadMemory(const json& object, const std::string& where) {
  MemoryInfo memory;
  memory.Id = Text(object, "id", where);
  memory.Start = Text(object, "start", where);
  memory.Size = Text(object, "size", where);
  memory.Startup = Flag(object, "startup", where);
  memory.Default = Flag(object, "default", where);
  memory.Type = Text(object, "type", where);
  return memory;
}

DeviceInfo ReadDevice(const json& object, const std::string& where) {
  DeviceInfo device;
  device.DeviceName = Text(object, "deviceName", where);
  device.Vendor = Text(object, "vendor", where);
  device.Family = Text(object, "family", where);
  device.SubFamily = Text(object, "subFamily", where);
  device.PackFileName = Text(object, "packFileName", where);
  device.Core = Text(object, "core", where);
  device.CoreVersion = Text(object, "coreVersion", where);
  device.Fpu = Flag(object, "fpu", where);
  device.Mpu = Flag(object, "mpu", where);
  device.Endian = Text(object, "endian", where);
  device.Clock = Text(object, "clock", where);
  const auto memories = object.find("memories");
  if (memories != object.end() && !memories->is_null()) {
    if (!memories->is_array()) WrongType(where + ".memories", "an array");
    for (size_t i = 0; i < memories->size(); ++i) {
      const json& memory = (*memories)[i];
      const std::string memory_where = where + ".memories[" + std::to_string(i) + "]";
      if (memory.is_null()) continue;
      if (!memory.is_object()) WrongType(memory_where, "an object");
      device.Memories.push_back(ReadMemory(memory, memory_where));
    }
  }
  return device;
}

int32_t Version(const json& root) {
  const auto found = root.find("version");
  if (found == root.end()) return TargetIndex::kCurrentVersion;
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (found->is_number_unsigned()) {
    if (found->get<uint64_t>() > static_cast<uint64_t>(kMax))
      WrongType("version", "a 32-bit integer");
  } else if (!found->is_number_integer() || found->get<int64_t>() < kMin ||
             found->get<int64_t>() > kMax) {
    WrongType("version", "a 32-bit integer");
  }
  return static_cast<int32_t>(found->get<int64_t>());
}

nlohmann::ordered_json MemoryObject(const MemoryInfo& memory) {
  nlohmann::ordered_json object;
  object["id"] = memory.Id;
  object["start"] = memory.Start;
  object["size"] = memory.Size;
  object["startup"] = memory.Startup;
  object["default"] = memory.Default;
  object["type"] = memory.Type;
  return object;
}

}  // namespace

std::optional<TargetIndex> TargetIndexJson::Read(std::string_view text) {
  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());

  // The parsed object forgets the order of its properties; the catalogue order is the file's
  // order of the device names, so the parser reports them as it meets them.
  std::vector<std::string> device_order;
  std::string top_level_key;
  const json::parser_callback_t note_device_names = [&](int depth, json::parse_event_t event,
                                                        json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      top_level_key = parsed.get<std::string>();
      if (top_level_key == "devices") device_order.clear();
    } else if (event == json::parse_event_t::key && depth == 2 && top_level_key == "devices") {
      device_order.push_back(parsed.get<std::string>());
    }
    return true;
  };
  json root;
  try {
    root = json::parse(text.begin(), text.end(), note_device_names);
  } catch (const json::exception& e) {
    throw Exception(e.what());
  }

  if (root.is_null()) return std::nullopt;
  if (!root.is_object()) WrongType("the catalogue", "an object");
  TargetIndex index;
  index.Version = Version(root);
  const auto devices = root.find("devices");
  if (devices == root.end() || devices->is_null()) return index;
  if (!devices->is_object()) WrongType("devices", "an object");
  for (const std::string& name : device_order) {
    const auto device = devices->find(name);
    if (device == devices->end() || index.Devices.Contains(name)) continue;
    const std::string where = "devices[\"" + name + "\"]";
    if (device->is_null()) continue;
    if (!device->is_object()) WrongType(where, "an object");
    index.Devices.Set(name, ReadDevice(*device, where));
  }
  return index;
}

std::string TargetIndexJson::Write(const TargetIndex& index) {
  // Objects are built per device and joined by hand: an ordered object with thousands of
  // device keys would search its keys linearly on every insertion.
  try {
    std::string out = "{\"version\":1,\"devices\":{";
    bool first = true;
    for (const auto& [name, device] : index.Devices) {
      if (!first) out += ',';
      first = false;
      nlohmann::ordered_json object;
      object["deviceName"] = device.DeviceName;
      object["vendor"] = device.Vendor;
      object["family"] = device.Family;
      object["subFamily"] = device.SubFamily;
      object["packFileName"] = device.PackFileName;
      object["core"] = device.Core;
      object["coreVersion"] = device.CoreVersion;
      object["fpu"] = device.Fpu;
      object["mpu"] = device.Mpu;
      object["endian"] = device.Endian;
      object["clock"] = device.Clock;
      object["memories"] = nlohmann::ordered_json::array();
      for (const MemoryInfo& memory : device.Memories) {
        object["memories"].push_back(MemoryObject(memory));
      }
      out += json(name).dump();
      out += ':';
      out += object.dump();
    }
    out += "}}";
    return out;
  } catch (const json::exception& e) {
    throw Exception(e.what());
  }
}

}  // namespace ostrella
