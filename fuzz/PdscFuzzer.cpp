// A device description (".pdsc" XML) packed as a ".pack" beside a valid flash algorithm, then
// read as the catalogue and a chip operation read it. The algorithm's entry name contains the
// file names that the seed descriptions give, so their devices reach the algorithm reader.
// Every catalogue entry must carry the family and sub-family that a plain walk up from its
// device finds.
#include <pugixml.hpp>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/PackProbe.h"
#include "tests/Targets/Packs/TestElfWriter.h"
#include "tests/Targets/Packs/TestPacks.h"

namespace {

using namespace ostrella;

const char* const kAlgorithmEntry =
    "FUZZ.FLM+STM32F10x_512.FLM+STM32F10x_128.FLM+STM32L4xx_1024.FLM+STM32H7x_2048.FLM+"
    "ACMECM4XXX_16.FLM";

const std::vector<uint8_t>& Algorithm() {
  static const std::vector<uint8_t> flm = test::MakeFlm();
  return flm;
}

// The walk up that the catalogue's single walk down must agree with; it costs the depth of
// the device, so it gives up past a budget of steps on deeply nested inputs.
class AncestorWalk {
 public:
  // The attribute of the nearest ancestor with that name; empty when there is none.
  std::optional<std::string> Nearest(const pugi::xml_node& device, const char* element,
                                     const char* attribute) {
    for (pugi::xml_node up = device.parent(); up; up = up.parent()) {
      if (++steps_ > kMaxSteps) return std::nullopt;
      if (up.type() == pugi::node_element && std::strcmp(up.name(), element) == 0) {
        return up.attribute(attribute).value();
      }
    }
    return "";
  }

 private:
  static constexpr size_t kMaxSteps = 10'000'000;
  size_t steps_ = 0;
};

class DeviceCollector : public pugi::xml_tree_walker {
 public:
  bool for_each(pugi::xml_node& node) override {
    if (node.type() == pugi::node_element && std::strcmp(node.name(), "device") == 0 &&
        *node.attribute("Dname").value() != '\0') {
      devices.push_back(node);
    }
    return true;
  }
  std::vector<pugi::xml_node> devices;
};

void CheckScopes(const uint8_t* data, size_t size, const std::vector<DeviceInfo>& catalogued) {
  pugi::xml_document document;
  if (!document.load_buffer(data, size))
    fuzzing::Finding("a description the reader took does not parse");
  DeviceCollector collector;
  document.traverse(collector);
  if (collector.devices.size() != catalogued.size()) {
    fuzzing::Finding("the catalogue's devices differ from the description's named devices");
  }
  AncestorWalk walk;
  for (size_t i = 0; i < catalogued.size(); ++i) {
    const pugi::xml_node& device = collector.devices[i];
    const auto family = walk.Nearest(device, "family", "Dfamily");
    const auto sub_family = walk.Nearest(device, "subFamily", "DsubFamily");
    if (!family || !sub_family) return;
    if (catalogued[i].DeviceName != device.attribute("Dname").value() ||
        catalogued[i].Family != *family || catalogued[i].SubFamily != *sub_family) {
      fuzzing::Finding("a catalogue entry lacks the family or sub-family that encloses its device");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::InstallQuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pack = fuzzing::ScratchFolder() / "description.pack";
  test::WriteZip(pack, {{"Fuzz.Device_DFP.pdsc", std::vector<uint8_t>(data, data + size), true},
                        {kAlgorithmEntry, Algorithm(), true}});
  if (const auto devices = fuzzing::ReadPack(pack)) CheckScopes(data, size, *devices);
  return 0;
}
