// A whole ".pack" file through the pack reader: the catalogue entries of every description,
// then the target of the first device and of a few named ones, as the catalogue and a chip
// operation ask for them.

#include "fuzz/FuzzSupport.h"
#include "fuzz/PackProbe.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrella::fuzzing::InstallQuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pack = ostrella::fuzzing::ScratchFolder() / "fuzz.pack";
  ostrella::fuzzing::WriteFile(pack, ostrella::fuzzing::Input(data, size));
  ostrella::fuzzing::ReadPack(pack);
  return 0;
}
