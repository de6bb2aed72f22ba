/*
 * Reads CMSIS packs (zip archives) in two ways. ScanDeviceInfos inflates every description entry,
 * walks each device element together with its nearest family and sub-family, and builds catalogue
 * entries of processor and memory attributes, charging the pack against fixed device, entry and
 * text limits. ExtractTarget instead finds one device by upper-cased name, exact match first,
 * gathers its memory regions and default flash algorithm from the device, its parent and its
 * grandparent, loads the FLM into the first RAM region and returns it as a CommonTarget.
 * ParseHexString turns the start and size texts into numbers.
 */
#include "core/Targets/Packs/PackExtracter.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/Targets/MemoryMap.h"
#include "core/Targets/MemoryRegion.h"
#include "core/Targets/Packs/FlashAlgoExtracter.h"
#include "core/Targets/Packs/ZipArchive.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/PathUtils.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {
namespace {

using Regions = std::vector<std::shared_ptr<MemoryRegion>>;

// Any entry whose file name contains ".pdsc" anywhere counts, not only as the ending.
bool IsDescriptionEntry(const std::string& file_name) {
  return file_name.find(".pdsc") != std::string::npos;
}

// The part of a path after its last "/" or "\".
std::string FileNameOf(std::string_view path) {
  // Both separators count, so "Flash\X.FLM" and "Flash/X.FLM" both give "X.FLM"; a path without
  // either comes back whole.
  const size_t last = path.find_last_of("/\\");
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

// Text, comment and other node kinds never match, even with an equal name.
bool IsNamed(const pugi::xml_node& node, const char* name) {
  return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

// A missing attribute gives an empty string.
std::string Attribute(const pugi::xml_node& node, const char* name) {
  return node.attribute(name).value();
}

// Description flags are set only by the exact text "1".
bool IsSet(const pugi::xml_attribute& flag) { return std::strcmp(flag.value(), "1") == 0; }

bool Flag(const pugi::xml_node& node, const char* name) { return IsSet(node.attribute(name)); }

// Non-element children with the same name are dropped.
std::vector<pugi::xml_node> Children(const pugi::xml_node& node, const char* name) {
  std::vector<pugi::xml_node> result;
  if (!node) return result;
  for (const pugi::xml_node child : node.children(name)) {
    if (child.type() == pugi::node_element) result.push_back(child);
  }
  return result;
}

// The attributes of a "memory" element that the catalogue reads, found in one pass over its
// attributes; of a name given twice, the first, as a lookup by name finds.
struct MemoryAttributes {
  // An empty pugi attribute tests false, so a slot is filled only while it is still empty.
  explicit MemoryAttributes(const pugi::xml_node& memory) {
    for (pugi::xml_attribute attribute = memory.first_attribute(); attribute;
         attribute = attribute.next_attribute()) {
      pugi::xml_attribute* const slot = Slot(attribute.name());
      if (slot != nullptr && !*slot) *slot = attribute;
    }
  }

  pugi::xml_attribute id;
  pugi::xml_attribute name;
  pugi::xml_attribute start;
  pugi::xml_attribute size;
  pugi::xml_attribute startup;
  pugi::xml_attribute is_default;

 private:
  pugi::xml_attribute* Slot(const char* attribute) {
    const auto is = [&](const char* wanted) { return std::strcmp(attribute, wanted) == 0; };
    // Switching on the first character spares comparing each attribute with all six names;
    // "start", "size" and "startup" share 's'.
    switch (attribute[0]) {
      case 'i':
        return is("id") ? &id : nullptr;
      case 'n':
        return is("name") ? &name : nullptr;
      case 's':
        return is("start") ? &start : is("size") ? &size : is("startup") ? &startup : nullptr;
      case 'd':
        return is("default") ? &is_default : nullptr;
      default:
        return nullptr;
    }
  }
};

std::vector<MemoryAttributes> MemoriesOf(const pugi::xml_node& node) {
  std::vector<MemoryAttributes> memories;
  for (const pugi::xml_node& memory : Children(node, "memory")) memories.emplace_back(memory);
  return memories;
}

// A family or sub-family element with what the devices inside it take from it, looked up once
// when the walk enters it rather than once for every device.
struct Scope {
  pugi::xml_node node;
  pugi::xml_node processor;  // its first "processor" child
  std::vector<MemoryAttributes> memories;
};

// A scope without a processor child holds a null node, whose attributes read empty and so give
// nothing to ProcessorLevels.
Scope MakeScope(const pugi::xml_node& node) {
  return {node, node.child("processor"), MemoriesOf(node)};
}

// Calls `visit(device, family, sub_family)` for every "device" element in document order, with
// the family and the sub-family that enclose it most closely (an empty scope where none does).
// One pass that carries the scopes down as it enters elements and drops them as it leaves, so
// the cost stays linear however deeply devices nest; no recursion, so deep nesting cannot
// exhaust the stack.
template <typename Visit>
void ForEachDevice(const pugi::xml_document& document, const Visit& visit) {
  // Shared empty scope for devices outside any family; its null node gives empty attribute texts.
  static const Scope kNone;
  std::vector<Scope> families;
  std::vector<Scope> sub_families;
  const auto innermost = [](const std::vector<Scope>& scopes) -> const Scope& {
    return scopes.empty() ? kNone : scopes.back();
  };
  const auto leave = [](std::vector<Scope>& scopes, const pugi::xml_node& node) {
    // Scopes are pushed only for family or sub-family elements, so a leave pops only when the
    // element being left is the one on top.
    if (!scopes.empty() && scopes.back().node == node) scopes.pop_back();
  };
  pugi::xml_node node = document.first_child();
  while (node) {
    // Devices are visited on entry, before their children, in document order.
    if (IsNamed(node, "device")) visit(node, innermost(families), innermost(sub_families));
    // Scopes are pushed only for elements with children, since a childless one encloses no device.
    if (node.first_child()) {
      if (IsNamed(node, "family")) families.push_back(MakeScope(node));
      if (IsNamed(node, "subFamily")) sub_families.push_back(MakeScope(node));
      node = node.first_child();
      continue;
    }
    // With no next sibling, climb, leaving each ancestor's scope on the way, until one has a
    // sibling or the document node is reached, which ends the walk.
    while (!node.next_sibling()) {
      node = node.parent();
      if (node.type() == pugi::node_document) return;
      leave(families, node);
      leave(sub_families, node);
    }
    node = node.next_sibling();
  }
}

// Counts what one pack adds to the catalogue and refuses the pack past the limits.
class CatalogueBudget {
 public:
  // Each device is also one catalogue entry besides counting toward the device limit.
  void AddDevice() {
    if (++devices_ > PackExtracter::kMaxDevices) {
      Refuse("defines more than " + std::to_string(PackExtracter::kMaxDevices) + " devices");
    }
    AddEntries(1);
  }

  // The memories that apply to one device.
  void AddMemories(size_t count) {
    // Too many memories on one device is refused with its own message, before the entries are
    // counted.
    if (count > PackExtracter::kMaxMemoriesPerDevice) {
      throw Exception("a device of the pack has more than " +
                      std::to_string(PackExtracter::kMaxMemoriesPerDevice) +
                      " memories, the most the catalogue takes for one device");
    }
    AddEntries(count);
  }

  // A running total across every description of the pack.
  void AddText(uint64_t bytes) {
    text_bytes_ += bytes;
    if (text_bytes_ > PackExtracter::kMaxCatalogueTextBytes) {
      Refuse("holds more than " + ByteCountText(PackExtracter::kMaxCatalogueTextBytes) +
             " of text for its devices");
    }
  }

 private:
  void AddEntries(size_t count) {
    entries_ += count;
    // Entries are devices plus memories, counted before duplicates are dropped: 10 devices with 4
    // memories each make 50.
    if (entries_ > PackExtracter::kMaxCatalogueEntries) {
      Refuse("makes more than " + std::to_string(PackExtracter::kMaxCatalogueEntries) +
             " catalogue entries (devices and their memories)");
    }
  }

  [[noreturn]] static void Refuse(const std::string& what) {
    throw Exception("the pack " + what + ", more than the catalogue takes from one pack");
  }

  size_t devices_ = 0;
  size_t entries_ = 0;
  uint64_t text_bytes_ = 0;
};

class TextCollector : public pugi::xml_tree_walker {
 public:
  bool for_each(pugi::xml_node& node) override {
    // Only text and CDATA nodes contribute; markup and comments are left out.
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
    return true;
  }
  std::string text;
};

// All text below an element, concatenated.
std::string ElementValue(pugi::xml_node node) {
  TextCollector collector;
  node.traverse(collector);
  return collector.text;
}

// A description parsed in place: the tree points into the inflated text, which it keeps.
struct Description {
  // Declared before document, so the text is destroyed after the tree that points into it.
  std::vector<uint8_t> text;
  pugi::xml_document document;
};

std::unique_ptr<Description> LoadDescription(const ZipArchive& archive, size_t index) {
  auto description = std::make_unique<Description>();
  description->text = archive.ReadEntry(index, PackExtracter::kMaxDescriptionBytes);
  pugi::xml_document& document = description->document;
  // Parsing in place may overwrite the buffer, so from here text holds the tree's strings rather
  // than the inflated bytes.
  const pugi::xml_parse_result result =
      document.load_buffer_inplace(description->text.data(), description->text.size());
  const std::string name = archive.EntryPath(index);
  if (!result) {
    throw Exception("the device description " + name + " is not well-formed XML: " +
                    result.description() + " at offset " + std::to_string(result.offset));
  }
  // pugixml tolerates a second root element; XML does not.
  int elements = 0;
  for (const pugi::xml_node& child : document.children()) {
    // Only elements count; other node kinds beside the root are allowed.
    if (child.type() == pugi::node_element && ++elements > 1) {
      throw Exception("the device description " + name +
                      " is not well-formed XML: more than one root element");
    }
  }
  return description;
}

std::string Vendor(const pugi::xml_node& root) {
  // A missing vendor child gives an empty string.
  std::string vendor = ElementValue(root.child("vendor"));
  // Keil publishes packs for other makers; their first keyword names the real vendor.
  if (EqualsIgnoreCase(vendor, "keil")) {
    const pugi::xml_node keyword = root.child("keywords").child("keyword");
    // Any letter case of "Keil" matches; with no keyword the vendor text stays as read.
    if (keyword) vendor = ElementValue(keyword);
  }
  return vendor;
}

// A pack gives "processor" attributes at the family, the sub-family or the device and refines
// them further down: a device whose own element names only its clock still has its family's
// core. Each attribute therefore comes from the nearest level that gives it; an empty value
// gives nothing, so that it cannot hide what a level above says.
class ProcessorLevels {
 public:
  // Nearest first: device, then sub-family, then family; absent levels are null nodes whose
  // attributes read empty.
  ProcessorLevels(const pugi::xml_node& device, const Scope& sub_family, const Scope& family)
      : levels_{device.child("processor"), sub_family.processor, family.processor} {}

  std::string_view Text(const char* name) const {
    for (const pugi::xml_node& level : levels_) {
      const char* value = level.attribute(name).value();
      // For example, a device giving only Dclock and a family giving Dcore yields both, since the
      // device's empty Dcore falls through.
      if (*value != '\0') return value;
    }
    return {};
  }

  // True when the nearest value is one of `yes`; "0", "NO_FPU" and the like say no.
  bool IsOneOf(const char* name, std::initializer_list<std::string_view> yes) const {
    // Only the exact listed texts count; "yes" or a lower-case "fpu" reads as no.
    return std::find(yes.begin(), yes.end(), Text(name)) != yes.end();
  }

 private:
  std::array<pugi::xml_node, 3> levels_;
};

void ReadProcessor(const ProcessorLevels& levels, DeviceInfo& info) {
  info.Core = levels.Text("Dcore");
  info.CoreVersion = levels.Text("DcoreVersion");
  info.Fpu = levels.IsOneOf("Dfpu", {"1", "FPU", "SP_FPU", "DP_FPU"});
  info.Mpu = levels.IsOneOf("Dmpu", {"1", "MPU"});
  info.Endian = levels.Text("Dendian");
  info.Clock = levels.Text("Dclock");
}

std::vector<MemoryInfo> CatalogueMemories(const pugi::xml_node& device, const Scope& sub_family,
                                          const Scope& family, CatalogueBudget& budget) {
  // Gathered nearest first, device, its variants, sub-family, family, so the duplicate check below
  // keeps the nearest of equal keys.
  std::vector<MemoryAttributes> collected = MemoriesOf(device);
  for (const pugi::xml_node& variant : Children(device, "variant")) {
    for (const pugi::xml_node& memory : Children(variant, "memory")) collected.emplace_back(memory);
  }
  for (const Scope* holder : {&sub_family, &family}) {
    collected.insert(collected.end(), holder->memories.begin(), holder->memories.end());
  }
  // The count includes duplicates and memories later dropped for their name, so the limit applies
  // to what the pack declares.
  budget.AddMemories(collected.size());

  std::vector<MemoryInfo> result;
  std::unordered_set<std::string> seen;
  for (const MemoryAttributes& memory : collected) {
    // Charged before the texts are copied into keys and entries.
    budget.AddText(std::strlen(memory.id.value()) + std::strlen(memory.name.value()) +
                   std::strlen(memory.start.value()) + std::strlen(memory.size.value()));
    // The key is the id, or else the name, then "|" and the start text, so a memory repeated at a
    // family level with the same start is dropped: id "IRAM1" with start "0x20000000" keys as
    // "IRAM1|0x20000000".
    const std::string_view key_part =
        memory.id ? memory.id.value() : (memory.name ? memory.name.value() : "");
    // A memory with neither id nor name, or with an empty id, is left out.
    if (key_part.empty()) continue;
    std::string key;
    key.reserve(key_part.size() + 1 + std::strlen(memory.start.value()));
    key.append(key_part).append("|").append(memory.start.value());
    if (!seen.insert(std::move(key)).second) continue;

    // The shown identifier prefers a non-empty name over the key part.
    const std::string_view identifier =
        *memory.name.value() != '\0' ? std::string_view(memory.name.value()) : key_part;
    const std::string lowered = ToLowerCulture(identifier);
    std::string type;
    // Classified by substring, "flash" or "rom" before "ram": "IROM1" is flash; a memory matching
    // neither is dropped, though its key stays in seen.
    if (lowered.find("flash") != std::string::npos || lowered.find("rom") != std::string::npos) {
      type = "Flash";
    } else if (lowered.find("ram") != std::string::npos) {
      type = "RAM";
    } else {
      continue;
    }
    MemoryInfo info;
    info.Id = identifier;
    info.Start = memory.start.value();
    info.Size = memory.size.value();
    info.Startup = IsSet(memory.startup);
    info.Default = IsSet(memory.is_default);
    info.Type = std::move(type);
    result.push_back(std::move(info));
  }
  return result;
}

DeviceInfo ReadDeviceInfo(const pugi::xml_node& device, const Scope& family,
                          const Scope& sub_family, const std::string& vendor,
                          const std::string& pack_file_name, CatalogueBudget& budget) {
  // Charged before reading, so a pack fails at the device that crosses the limit.
  budget.AddDevice();
  DeviceInfo info;
  info.DeviceName = Attribute(device, "Dname");
  info.Vendor = vendor;
  info.Family = Attribute(family.node, "Dfamily");
  info.SubFamily = Attribute(sub_family.node, "DsubFamily");
  info.PackFileName = pack_file_name;

  ReadProcessor(ProcessorLevels(device, sub_family, family), info);
  // The device's own texts are charged here; memory texts are charged in CatalogueMemories.
  budget.AddText(info.TextBytes());

  info.Memories = CatalogueMemories(device, sub_family, family, budget);
  return info;
}

uint32_t RequiredHex(const pugi::xml_node& memory, const std::string& memory_name,
                     const char* name) {
  const pugi::xml_attribute attribute = memory.attribute(name);
  if (!attribute) throw Exception("memory " + memory_name + " has no " + name + " attribute");
  // A present but malformed value throws from ParseHexString.
  return PackExtracter::ParseHexString(attribute.value());
}

// The regions declared by an element's "memory" children. One memory without a name or an
// id voids the whole element's list.
Regions FillMemoryRegion(const pugi::xml_node& element) {
  Regions regions;
  for (const pugi::xml_node& memory : Children(element, "memory")) {
    const pugi::xml_attribute naming =
        memory.attribute("name") ? memory.attribute("name") : memory.attribute("id");
    // An empty list rather than the memories read so far, so BuildTarget finds no RAM here and
    // tries the next level.
    if (!naming) return {};
    // The name attribute is preferred over id, and the region keeps this lower-cased text.
    const std::string name = ToLowerCulture(naming.value());
    std::shared_ptr<MemoryRegion> region;
    if (name.find("flash") != std::string::npos || name.find("rom") != std::string::npos) {
      auto flash = std::make_shared<FlashRegion>();
      flash->IsBootMemory = Flag(memory, "startup");
      region = std::move(flash);
    } else if (name.find("ram") != std::string::npos) {
      region = std::make_shared<RamRegion>();
    } else {
      continue;
    }
    region->Name = name;
    region->Start = RequiredHex(memory, naming.value(), "start");
    region->Length = RequiredHex(memory, naming.value(), "size");
    // End is inclusive: start 0x20000000 with size 0x18000 gives 0x20017FFF.
    region->End = region->Start + region->Length - 1;
    regions.push_back(std::move(region));
  }
  return regions;
}

bool HasRam(const Regions& regions) {
  for (const auto& region : regions) {
    if (region->Type == MemoryType::Ram) return true;
  }
  return false;
}

void Append(Regions& regions, Regions more) {
  regions.insert(regions.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
}

// An algorithm element counts as the default only with default="1"; one without the
// attribute is simply not the default.
pugi::xml_node DefaultAlgorithm(const pugi::xml_node& holder) {
  for (const pugi::xml_node& algorithm : Children(holder, "algorithm")) {
    if (Flag(algorithm, "default")) return algorithm;
  }
  return {};
}

pugi::xml_node ParentElement(const pugi::xml_node& node) {
  const pugi::xml_node parent = node.parent();
  // The document node is not an element, so a device at the root has no parent here.
  return parent.type() == pugi::node_element ? parent : pugi::xml_node();
}

std::optional<pugi::xml_node> FindCandidate(const std::vector<pugi::xml_node>& devices,
                                            const std::string& wanted) {
  // Names are upper-cased once; wanted comes upper-cased from the caller, so matching ignores
  // case.
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const pugi::xml_node& device : devices) {
    const pugi::xml_attribute name = device.attribute("Dname");
    // One device without Dname fails the whole search.
    if (!name) throw Exception("a device element of the description has no Dname attribute");
    names.push_back(ToUpperCulture(name.value()));
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    if (names[i] == wanted) return devices[i];
  }
  // Only when no exact match exists, the first substring match in document order: wanted
  // "STM32L471RG" finds "STM32L471RGTX".
  for (size_t i = 0; i < devices.size(); ++i) {
    if (names[i].find(wanted) != std::string::npos) return devices[i];
  }
  return std::nullopt;
}

std::unique_ptr<CommonTarget> BuildTarget(const ZipArchive& archive, const pugi::xml_node& device) {
  // Regions come from the nearest level that yields any RAM: the device, then all its variants
  // together, then the parent element; each level is added to what is already collected, so flash
  // from the device stays beside RAM from the parent.
  Regions regions = FillMemoryRegion(device);
  if (!HasRam(regions)) {
    for (const pugi::xml_node& variant : Children(device, "variant")) {
      Append(regions, FillMemoryRegion(variant));
    }
  }
  const pugi::xml_node parent = ParentElement(device);
  if (!HasRam(regions) && parent) Append(regions, FillMemoryRegion(parent));
  if (!HasRam(regions)) return nullptr;

  const std::string name = Attribute(device, "Dname");

  // The default algorithm is searched on the device, then its parent, then its grandparent; the
  // first with default="1" wins.
  pugi::xml_node algorithm = DefaultAlgorithm(device);
  if (!algorithm && parent) algorithm = DefaultAlgorithm(parent);
  const pugi::xml_node grandparent = parent ? ParentElement(parent) : pugi::xml_node();
  if (!algorithm && grandparent) algorithm = DefaultAlgorithm(grandparent);
  if (!algorithm) return nullptr;

  const pugi::xml_attribute algorithm_name = algorithm.attribute("name");
  if (!algorithm_name) throw Exception("the default algorithm of " + name + " has no name");
  // Only the file-name part of the algorithm path is matched, as a substring of each entry's file
  // name; the first entry that contains it is used.
  const std::string flm_name = FileNameOf(algorithm_name.value());
  std::optional<size_t> flm_entry;
  for (size_t i = 0; i < archive.EntryCount() && !flm_entry; ++i) {
    if (archive.EntryFileName(i).find(flm_name) != std::string::npos) flm_entry = i;
  }
  if (!flm_entry) return nullptr;

  // The first RAM region in collected order, certain to exist after the HasRam check, is the space
  // the algorithm is placed at the top of.
  std::shared_ptr<MemoryRegion> ram;
  for (const auto& region : regions) {
    if (region->Type == MemoryType::Ram) {
      ram = region;
      break;
    }
  }
  const std::vector<uint8_t> flm = archive.ReadEntry(*flm_entry, PackExtracter::kMaxAlgorithmBytes);
  auto algo =
      std::make_shared<const FlashAlgo>(FlashAlgoExtracter::Load(flm, ram->Start, ram->Length));

  // The map shares the region objects, so setting the flash region's fields below changes the
  // region inside the map.
  MemoryMap memory_map(std::move(regions));
  const std::shared_ptr<FlashRegion> flash = memory_map.FirstFlashRegion();
  // Without any flash region the loaded algorithm is dropped and no target is returned.
  if (!flash) return nullptr;
  flash->Algo = algo;
  flash->SectorSize = algo->SectorSize;
  flash->PageSize = algo->PageSize;
  return std::make_unique<CommonTarget>(name, std::move(memory_map), std::move(algo));
}

}  // namespace

std::vector<DeviceInfo> PackExtracter::ExtractDeviceInfos(const std::filesystem::path& pack_path) {
  uint64_t inflated_bytes = 0;
  return ScanDeviceInfos(pack_path, inflated_bytes);
}

std::vector<DeviceInfo> PackExtracter::ScanDeviceInfos(const std::filesystem::path& pack_path,
                                                       uint64_t& inflated_bytes) {
  const std::string pack_file_name = FileNameOf(PathToUtf8(pack_path));
  const ZipArchive archive(pack_path, kMaxPackInflatedBytes);
  CatalogueBudget budget;
  std::vector<DeviceInfo> result;
  // inflated_bytes grows by what this pack inflated whether the scan succeeds or throws, so a
  // caller summing over packs counts failed ones too.
  try {
    for (size_t i = 0; i < archive.EntryCount(); ++i) {
      if (!IsDescriptionEntry(archive.EntryFileName(i))) continue;
      const auto description = LoadDescription(archive, i);
      const std::string vendor = Vendor(description->document.document_element());
      ForEachDevice(description->document, [&](const pugi::xml_node& device, const Scope& family,
                                               const Scope& sub_family) {
        // Devices with a missing or empty Dname are neither catalogued nor charged.
        if (*device.attribute("Dname").value() == '\0') return;
        result.push_back(
            ReadDeviceInfo(device, family, sub_family, vendor, pack_file_name, budget));
      });
    }
  } catch (...) {
    inflated_bytes += archive.InflatedBytes();
    throw;
  }
  inflated_bytes += archive.InflatedBytes();
  return result;
}

std::unique_ptr<CommonTarget> PackExtracter::ExtractTarget(const std::filesystem::path& pack_path,
                                                           std::string_view target_name) {
  const ZipArchive archive(pack_path, kMaxPackInflatedBytes);
  // Upper-cased once for FindCandidate's case-blind comparison.
  const std::string wanted = ToUpperCulture(target_name);
  for (size_t i = 0; i < archive.EntryCount(); ++i) {
    if (!IsDescriptionEntry(archive.EntryFileName(i))) continue;
    const auto description = LoadDescription(archive, i);
    std::vector<pugi::xml_node> devices;
    ForEachDevice(description->document, [&](const pugi::xml_node& device, const Scope&,
                                             const Scope&) { devices.push_back(device); });
    const auto device = FindCandidate(devices, wanted);
    // The first description that knows the device decides, even when it yields no target.
    if (device) return BuildTarget(archive, *device);
  }
  return nullptr;
}

uint32_t PackExtracter::ParseHexString(std::string_view text) {
  // One pass: erasing each "0x" in place would cost the square of a long text's length.
  const std::string lowered = ToLowerCulture(text);
  std::string cleaned;
  cleaned.reserve(lowered.size());
  for (size_t at = 0; at < lowered.size();) {
    // Every "0x" is removed, not only a leading one: "0X1000" gives "1000", and "10x20" gives
    // "120".
    if (lowered.compare(at, 2, "0x") == 0) {
      at += 2;
    } else {
      cleaned += lowered[at++];
    }
  }
  // Whatever ParseHex32 rejects throws with the original text.
  const std::optional<uint32_t> value = ParseHex32(cleaned);
  if (!value) throw Exception("invalid hexadecimal number \"" + std::string(text) + "\"");
  return *value;
}

}  // namespace ostrella
