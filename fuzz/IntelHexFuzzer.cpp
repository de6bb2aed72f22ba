// Intel HEX text through the reader in both of its forms: split into lines in memory, and read
// from a file a block at a time as a download reads it. The file form must agree with the
// lines of the same bytes, also when a block boundary falls inside the text; an image the
// reader accepts must come back unchanged through the writer and the reader again.
#include <optional>
#include <string>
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
// The file reader's block: text placed across it is split between two reads.
constexpr size_t kFileBlock = size_t{1} << 20;

// What one parse gave: the image, or the failure's type and text.
struct Outcome {
  std::optional<HexImage> image;
  std::string failure;
};

template <typename Parse>
Outcome Run(Parse&& parse) {
  Outcome outcome;
  try {
    outcome.image = parse();
  } catch (const ostrella::Exception& e) {
    outcome.failure = e.TypeName() + ": " + e.what();
  }
  return outcome;
}

bool Same(const Outcome& a, const Outcome& b) {
  if (a.image.has_value() != b.image.has_value()) return false;
  if (!a.image) return a.failure == b.failure;
  return a.image->StartAddress == b.image->StartAddress && a.image->Data == b.image->Data;
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The file form over `contents` must give what the lines of the same bytes give.
Outcome ParseAsFile(const std::string& name, std::string_view contents) {
  const auto path = fuzzing::ScratchFolder() / name;
  fuzzing::WriteFile(path, Bytes(contents));
  const Outcome from_file = Run([&] { return IntelHexParser().ParseHexFile(path); });
  const Outcome from_lines =
      Run([&] { return IntelHexParser().ParseHexFile(TextFile::SplitLines(contents)); });
  if (!Same(from_file, from_lines)) {
    fuzzing::Finding("the file " + name + " reads otherwise than its lines (failures: '" +
                     from_file.failure + "', '" + from_lines.failure + "')");
  }
  return from_file;
}

// Where the block boundary falls in the text: spread over the inputs, the same for one input.
size_t SplitPoint(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash % (text.size() + 1);
}

// The text behind one skipped line long enough that the first block ends inside the text.
void CheckAcrossTheBlockBoundary(std::string_view text) {
  const size_t split = SplitPoint(text);
  if (split == 0 || split >= kFileBlock) return;
  std::string contents(kFileBlock - split - 1, '#');
  contents += '\n';
  contents += text;
  ParseAsFile("across.hex", contents);
}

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
  {
    const Outcome outcome = ParseAsFile("input.hex", text);
    if (outcome.image) CheckRoundTrip(*outcome.image);
  }
  CheckAcrossTheBlockBoundary(text);
  return 0;
}
