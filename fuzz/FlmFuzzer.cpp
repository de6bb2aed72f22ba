// A whole FLM file through the flash algorithm reader, placed in a few RAM regions: a roomy
// one, a tight one and one that ends at the top of the address space.
#include "core/Targets/Packs/FlashAlgoExtracter.h"
#include "core/Utils/Exceptions.h"
#include "fuzz/FuzzSupport.h"

namespace {

using namespace ostrella;

struct RamRegion {
  uint32_t start;
  uint32_t size;
};

constexpr RamRegion kRegions[] = {
    {0x20000000, 0x00020000}, {0x20000000, 0x00001000}, {0xFFFF0000, 0x00010000}};

void CheckPlacement(const FlashAlgo& algo, const RamRegion& ram) {
  const uint64_t image_end = uint64_t{algo.LoadAddress} + 4 * uint64_t{algo.Instructions.size()};
  const uint64_t ram_end = uint64_t{ram.start} + ram.size;
  if (algo.LoadAddress < ram.start || image_end != ram_end) {
    fuzzing::Finding("the algorithm image does not end at the end of its RAM region");
  }
  for (const uint32_t buffer : algo.PageBuffers) {
    if (buffer < ram.start || uint64_t{buffer} + algo.PageSize > algo.LoadAddress) {
      fuzzing::Finding("a page buffer lies outside the RAM below the image");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::InstallQuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const RamRegion& ram : kRegions) {
    try {
      CheckPlacement(FlashAlgoExtracter::Load(fuzzing::Input(data, size), ram.start, ram.size),
                     ram);
    } catch (const ostrella::Exception&) {
    }
  }
  return 0;
}
