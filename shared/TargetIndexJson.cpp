/*
 * Reads the device catalogue from JSON text and writes it back. Reading first tries the plain
 * reader; when it declines, the text goes to CatalogueReader, which fills a TargetIndex from the
 * parser's events. A key event chooses a slot, the next value event fills that slot, and a stack
 * of frames records the nesting. A value of the wrong kind throws Exception, naming where in the
 * catalogue it sits. Writing emits each device as its own ordered object and joins them with the
 * outer braces by hand.
 */
#include "shared/TargetIndexJson.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/Utils/Exceptions.h"
#include "shared/PlainTargetIndexJson.h"
#include "shared/TargetIndexFields.h"

namespace ostrella {
namespace {

using nlohmann::json;

// Always throws, so callers in a switch need no break after it.
[[noreturn]] void WrongType(const std::string& where, const char* expected) {
  throw Exception("the value of " + where + " is not " + expected);
}

// Builds the catalogue straight from the parser's events. A parsed document would cost ten
// times the parse itself on a catalogue of thousands of devices, and it forgets the order of
// the device names, which is the catalogue order.
class CatalogueReader final : public nlohmann::json_sax<json> {
 public:
  // Moves index_ out, so it is meaningful once, after the parse; a catalogue that is just null
  // gives none.
  std::optional<TargetIndex> Result() {
    if (is_null_) return std::nullopt;
    return std::move(index_);
  }

  // A null clears whatever its slot holds: the devices, a string or a memory list. A null version
  // or flag falls to Unexpected.
  bool null() override {
    switch (NextSlot()) {
      case Slot::Root:
        is_null_ = true;
        break;
      case Slot::Devices:
        index_.Devices = DeviceMap();
        break;
      case Slot::Text:
        text_->clear();
        break;
      case Slot::Memories:
        device_.Memories.clear();
        break;
      case Slot::DeviceValue:
      case Slot::MemoryValue:
      case Slot::Ignored:
        break;  // a null device or memory is dropped
      default:
        Unexpected();
    }
    return Done();
  }

  bool boolean(bool value) override {
    const Slot slot = NextSlot();
    if (slot == Slot::Flag) {
      *flag_ = value;
    } else if (slot != Slot::Ignored) {
      Unexpected();
    }
    return Done();
  }

  // Only the version takes numbers; the range check is passed along, so anything outside 32 bits
  // fails there and not here.
  bool number_integer(number_integer_t value) override {
    return Integer(value >= kMin && value <= kMax, value);
  }
  // 4294967296 does not fit; 0 stands in because Integer never reads the value when it does not
  // fit.
  bool number_unsigned(number_unsigned_t value) override {
    const bool fits = value <= static_cast<uint64_t>(kMax);
    return Integer(fits, fits ? static_cast<int64_t>(value) : 0);
  }
  // A float, even 1.0, is never taken as the version.
  bool number_float(number_float_t, const string_t&) override { return Integer(false, 0); }

  bool string(string_t& value) override {
    const Slot slot = NextSlot();
    if (slot == Slot::Text) {
      *text_ = std::move(value);
    } else if (slot != Slot::Ignored) {
      Unexpected();
    }
    return Done();
  }

  bool binary(binary_t&) override {
    Unexpected();
    return false;
  }

  // The slot is reset without Done so that the keys inside choose their own slots. A repeated
  // "devices" object replaces the earlier one whole.
  bool start_object(std::size_t) override {
    switch (NextSlot()) {
      case Slot::Root:
        frames_.push_back(Frame::Root);
        break;
      case Slot::Devices:
        index_.Devices = DeviceMap();
        frames_.push_back(Frame::Devices);
        break;
      case Slot::DeviceValue:
        device_ = DeviceInfo();
        frames_.push_back(Frame::Device);
        break;
      case Slot::MemoryValue:
        memory_ = MemoryInfo();
        frames_.push_back(Frame::Memory);
        break;
      case Slot::Ignored:
        frames_.push_back(Frame::Ignored);
        break;
      default:
        Unexpected();
    }
    slot_ = Slot::None;
    return true;
  }

  // A device is stored under its key in "devices", not under its "deviceName" property. A finished
  // memory joins the device being read, since devices never nest.
  bool end_object() override {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::Device) {
      index_.Devices.Set(device_name_, std::move(device_));
      device_ = DeviceInfo();
    } else if (frame == Frame::Memory) {
      device_.Memories.push_back(std::move(memory_));
    }
    return Done();
  }

  // Only "memories" and ignored values may be arrays; an array as the catalogue, version, device
  // or field fails.
  bool start_array(std::size_t) override {
    const Slot slot = NextSlot();
    if (slot == Slot::Memories) {
      device_.Memories.clear();
      frames_.push_back(Frame::Memories);
    } else if (slot == Slot::Ignored) {
      frames_.push_back(Frame::Ignored);
    } else {
      Unexpected();
    }
    slot_ = Slot::None;
    return true;
  }

  bool end_array() override {
    frames_.pop_back();
    return Done();
  }

  // Under "devices" the key is the device's own name, so it goes to device_name_ and leaves key_
  // holding the name of the enclosing property. Keys inside ignored objects choose nothing.
  bool key(string_t& name) override {
    switch (frames_.back()) {
      case Frame::Root:
        key_ = name;
        slot_ = name == "version"   ? Slot::Version
                : name == "devices" ? Slot::Devices
                                    : Slot::Ignored;
        break;
      case Frame::Devices:
        device_name_ = std::move(name);
        slot_ = Slot::DeviceValue;
        break;
      case Frame::Device:
        key_ = name;
        SelectDeviceField(name);
        break;
      case Frame::Memory:
        key_ = name;
        SelectField(name, memory_, kMemoryTexts, kMemoryFlags);
        break;
      default:
        slot_ = Slot::Ignored;
    }
    return true;
  }

  // Throwing here carries the library's message out of ReadWithGeneralParser instead of a bare
  // false from sax_parse.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    throw Exception(error.what());
  }

 private:
  enum class Frame { Root, Devices, Device, Memories, Memory, Ignored };
  // What the next value fills.
  enum class Slot {
    None,
    Root,
    Version,
    Devices,
    DeviceValue,
    Text,
    Flag,
    Memories,
    MemoryValue,
    Ignored
  };

  static constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  static constexpr int64_t kMax = std::numeric_limits<int32_t>::max();

  // The slot the next value fills. At the top it is the catalogue itself, every element of a
  // memories array is a memory, and anything inside an ignored value is ignored. Otherwise it is
  // what the last key chose.
  Slot NextSlot() const {
    if (frames_.empty()) return Slot::Root;
    if (frames_.back() == Frame::Memories) return Slot::MemoryValue;
    if (frames_.back() == Frame::Ignored) return Slot::Ignored;
    return slot_;
  }

  // Clears the slot after every value, so a value that follows without a key of its own cannot
  // reuse it.
  bool Done() {
    slot_ = Slot::None;
    return true;
  }

  // For example, "version": 4294967296 throws "the value of version is not a 32-bit integer".
  bool Integer(bool fits, int64_t value) {
    const Slot slot = NextSlot();
    if (slot == Slot::Version) {
      if (!fits) WrongType("version", "a 32-bit integer");
      index_.Version = static_cast<int32_t>(value);
    } else if (slot != Slot::Ignored) {
      Unexpected();
    }
    return Done();
  }

  // Where the next value goes, for a failure: built only then, since every key would
  // otherwise cost a text of its own.
  std::string Where() const {
    // For example, a memory of device "A" whose "size" is a number gives
    // devices["A"].memories.size. A non-object "devices" gives just devices, from key_.
    const std::string device = "devices[\"" + device_name_ + "\"]";
    switch (frames_.empty() ? Frame::Root : frames_.back()) {
      case Frame::Devices:
        return device;
      case Frame::Device:
        return device + "." + key_;
      case Frame::Memory:
        return device + ".memories." + key_;
      default:
        return key_;
    }
  }

  // Every case ends in WrongType, which never returns, so none falls through to the next.
  [[noreturn]] void Unexpected() const {
    const std::string where = Where();
    switch (NextSlot()) {
      case Slot::Root:
        WrongType("the catalogue", "an object");
      case Slot::Version:
        WrongType("version", "a 32-bit integer");
      case Slot::Devices:
      case Slot::DeviceValue:
        WrongType(where, "an object");
      case Slot::Text:
        WrongType(where, "a string");
      case Slot::Flag:
        WrongType(where, "true or false");
      case Slot::Memories:
        WrongType(where, "an array");
      // A memories element that is not an object has no key to name, so the array itself is named.
      case Slot::MemoryValue:
        WrongType("devices[\"" + device_name_ + "\"].memories[]", "an object");
      default:
        WrongType(where, "of a known type");
    }
  }

  // Points the next value at the member of `record` that the property `name` fills: one of its
  // texts, one of its flags, or nothing for a property of another name.
  template <typename Record, typename Texts, typename Flags>
  void SelectField(const std::string& name, Record& record, const Texts& texts,
                   const Flags& flags) {
    // The pointers aim into device_ or memory_, members that outlive the value that fills them.
    for (const auto& [field, member] : texts) {
      if (name == field) {
        text_ = &(record.*member);
        slot_ = Slot::Text;
        return;
      }
    }
    for (const auto& [field, member] : flags) {
      if (name == field) {
        flag_ = &(record.*member);
        slot_ = Slot::Flag;
        return;
      }
    }
    slot_ = Slot::Ignored;
  }

  void SelectDeviceField(const std::string& name) {
    // Checked first because the field tables do not hold "memories".
    if (name == "memories") {
      slot_ = Slot::Memories;
    } else {
      SelectField(name, device_, kDeviceTexts, kDeviceFlags);
    }
  }

  std::vector<Frame> frames_;
  Slot slot_ = Slot::None;
  std::string* text_ = nullptr;
  bool* flag_ = nullptr;
  std::string key_;  // the last property name read, but a device's own name
  std::string device_name_;
  DeviceInfo device_;
  MemoryInfo memory_;
  TargetIndex index_;
  bool is_null_ = false;
};

// Fields in the writer's fixed order, which ordered_json keeps as inserted.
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
  // A file as the writer leaves it goes through the plain reader, several times faster; the
  // general reader takes every other text, and with it every failure and every unusual form.
  if (std::optional<TargetIndex> plain = PlainTargetIndexJson::Read(text)) return plain;
  return ReadWithGeneralParser(text);
}

// The byte order mark is stripped here as well, since the plain reader's stripping is not passed
// on. Parse failures and wrong types throw; a catalogue that is just null gives none.
std::optional<TargetIndex> TargetIndexJson::ReadWithGeneralParser(std::string_view text) {
  if (text.starts_with(kTargetIndexByteOrderMark)) {
    text.remove_prefix(kTargetIndexByteOrderMark.size());
  }
  CatalogueReader reader;
  json::sax_parse(text.begin(), text.end(), &reader);
  return reader.Result();
}

std::string TargetIndexJson::Write(const TargetIndex& index) {
  // Objects are built per device and joined by hand: an ordered object with thousands of
  // device keys would search its keys linearly on every insertion.
  try {
    // The version written is always 1, whatever index.Version holds.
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
      // Dumping the name through json escapes it as a JSON string.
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
