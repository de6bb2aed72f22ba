// Intel HEX text through the reader in both of its forms: split into lines in memory, and read
// from a file a block at a time as a download reads it. The file form must agree with the
// lines of the same bytes, also when a block boundary falls inside the text; an image the
// reader accepts must come back unchanged through the writer and the reader again.
#include <filesystem>
#include <fstream>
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

void Expect(const Outcome& got, const Outcome& expected, std::string_view what) {
  bool same = got.image.has_value() == expected.image.has_value();
  if (same && got.image) {
    same = got.image->StartAddress == expected.image->StartAddress &&
           got.image->Data == expected.image->Data;
  } else if (same) {
    same = got.failure == expected.failure;
  }
  if (!same) {
    fuzzing::Finding(std::string(what) + " reads otherwise than the lines in memory (failures: '" +
                     got.failure + "', '" + expected.failure + "')");
  }
}

// The failure text of a file with `extra` lines in front: the line it names moves down.
std::string MovedDown(const std::string& failure, size_t extra) {
  constexpr std::string_view kLine = "Line ";
  const size_t at = failure.find(kLine);
  if (at == std::string::npos) return failure;
  size_t end = at + kLine.size();
  size_t number = 0;
  while (end < failure.size() && failure[end] >= '0' && failure[end] <= '9') {
    number = number * 10 + static_cast<size_t>(failure[end] - '0');
    ++end;
  }
  return failure.substr(0, at + kLine.size()) + std::to_string(number + extra) +
         failure.substr(end);
}

void WriteScratch(const std::filesystem::path& path, std::string_view head, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) fuzzing::Finding("cannot write the scratch file " + path.string());
}

uint32_t Hash(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (const char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash;
}

// The text behind one skipped line, long enough that the first block ends inside the text:
// a line or a CR LF pair there is split between two reads. `in_memory` is what the text's
// own lines gave. A file of a whole block costs far more than the text alone, so a quarter of
// the inputs go this way, each with its own split point; which ones is the same in every run.
void CheckAcrossTheBlockBoundary(std::string_view text, const Outcome& in_memory) {
  // The mark is dropped at the start of a file only; behind the filler the text goes without.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const uint32_t hash = Hash(text);
  if (hash % 4 != 0) return;
  const size_t split = (hash / 4) % (text.size() + 1);
  if (split == 0 || split >= kFileBlock) return;
  static const std::string filler = std::string(kFileBlock - 1, '#') + '\n';
  const auto path = fuzzing::ScratchFolder() / "across.hex";
  WriteScratch(path, std::string_view(filler).substr(split), text);
  Outcome expected = in_memory;
  expected.failure = MovedDown(expected.failure, 1);
  Expect(Run([&] { return IntelHexParser().ParseHexFile(path); }), expected,
         "text across the file's block boundary");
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
  const Outcome in_memory =
      Run([&] { return IntelHexParser().ParseHexFile(TextFile::SplitLines(text)); });
  const auto path = fuzzing::ScratchFolder() / "input.hex";
  WriteScratch(path, {}, text);
  Expect(Run([&] { return IntelHexParser().ParseHexFile(path); }), in_memory, "the file");
  CheckAcrossTheBlockBoundary(text, in_memory);
  if (in_memory.image) CheckRoundTrip(*in_memory.image);
  return 0;
}
