#include "shared/TextFile.h"

#include <algorithm>
#include <cstring>

#include "shared/BinaryFile.h"

namespace ostrella {

namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::vector<std::string> TextFile::ReadAllLines(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = BinaryFile::ReadAllBytes(path);
  return SplitLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> TextFile::SplitLines(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  const char* position = text.data();
  const char* const end = position + text.size();
  // memchr keeps multi-megabyte files fast. The next LF is remembered, so a file whose lines
  // end in a lone CR is not searched to its end once for every line.
  const char* line_feed = nullptr;
  while (position < end) {
    if (line_feed == nullptr || line_feed < position) {
      line_feed = static_cast<const char*>(
          std::memchr(position, '\n', static_cast<size_t>(end - position)));
      if (line_feed == nullptr) line_feed = end;
    }
    const auto* carriage_return = static_cast<const char*>(
        std::memchr(position, '\r', static_cast<size_t>(line_feed - position)));
    const char* stop = carriage_return != nullptr ? carriage_return : line_feed;
    lines.emplace_back(position, stop);
    if (stop == end) break;
    position = stop + 1;
    if (*stop == '\r' && position < end && *position == '\n') ++position;
  }
  return lines;
}

}  // namespace ostrella
