// A whole ".pack" file through the pack reader: the catalogue entries of every description,
// then the target of the first device and of a few named ones, as the catalogue and a chip
// operation ask for them. The archive is also read both ways, by our own plain reader first and
// by libzip alone, which must agree on every entry and every failure.

#include <string>

#include "fuzz/FuzzSupport.h"
#include "fuzz/PackProbe.h"
#include "tests/Targets/Packs/TestPacks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ostrella::fuzzing::InstallQuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pack = ostrella::fuzzing::ScratchFolder() / "fuzz.pack";
  ostrella::fuzzing::WriteFile(pack, ostrella::fuzzing::Input(data, size));
  ostrella::fuzzing::ReadPack(pack);
  const std::string plain = ostrella::test::ZipTranscript(pack, ostrella::ZipReading::PlainFirst);
  const std::string general = ostrella::test::ZipTranscript(pack, ostrella::ZipReading::LibzipOnly);
  if (plain != general) {
    ostrella::fuzzing::Finding("the plain reading and libzip disagree:\n" + plain + "\n---\n" +
                               general);
  }
  return 0;
}
