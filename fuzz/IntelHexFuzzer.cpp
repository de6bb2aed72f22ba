// Intel HEX text, split into lines as the callers read a file, through the reader; an image
// the reader accepts must come back unchanged through the writer and the reader again.
#include <string_view>

#include "core/Utils/Exceptions.h"
#include "fuzz/FuzzSupport.h"
#include "shared/IntelHexParser.h"
#include "shared/IntelHexWriter.h"
#include "shared/TextFile.h"

namespace {

using namespace ostrella;

// The round trip writes a file; larger images prove nothing more and slow the run down.
constexpr size_t kMaxRoundTripBytes = 64 * 1024;

void CheckRoundTrip(const HexImage& image) {
  if (image.Data.size() > kMaxRoundTripBytes) return;
  // The writer's addresses wrap past 0xFFFFFFFF; the reader refuses such an image.
  if (uint64_t{image.StartAddress} + image.Data.size() > (uint64_t{1} << 32)) return;
  const auto path = fuzzing::ScratchFolder() / "image.hex";
  IntelHexWriter().SaveToHexFile(image.StartAddress, image.Data, path);
  const HexImage again = IntelHexParser().ParseHexFile(TextFile::ReadAllLines(path));
  if (again.StartAddress != image.StartAddress || again.Data != image.Data) {
    fuzzing::Finding("the image read back from the written file differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::InstallQuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  HexImage image;
  try {
    image = IntelHexParser().ParseHexFile(TextFile::SplitLines(text));
  } catch (const ostrella::Exception&) {
    return 0;
  }
  CheckRoundTrip(image);
  return 0;
}
