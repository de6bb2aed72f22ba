// A device description (".pdsc" XML) packed as a ".pack" beside a valid flash algorithm, then
// read as the catalogue and a chip operation read it. The algorithm's entry name contains the
// file names that the seed descriptions give, so their devices reach the algorithm reader.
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
  static const std::vector<uint8_t> flm = testing::MakeFlm();
  return flm;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::InstallQuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pack = fuzzing::ScratchFolder() / "description.pack";
  testing::WriteZip(pack, {{"Fuzz.Device_DFP.pdsc", std::vector<uint8_t>(data, data + size), true},
                           {kAlgorithmEntry, Algorithm(), true}});
  fuzzing::ReadPack(pack);
  return 0;
}
