#include "shared/TextFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "shared/FileErrors.h"

namespace ostrella {

namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::string ReadAllBytes(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("Cannot open file", path, errno);
  // A folder opens like a file on some systems and then reads as nothing.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    throw FileError("Cannot open file", path, EISDIR);
  }
  std::string bytes;
  std::error_code no_size;  // a size we cannot learn only costs a few reallocations
  const auto size = std::filesystem::file_size(path, no_size);
  if (!no_size) bytes.reserve(static_cast<size_t>(size));
  std::array<char, 1 << 16> chunk;
  while (in) {
    in.read(chunk.data(), chunk.size());
    bytes.append(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) throw FileError("Cannot read file", path, errno);
  return bytes;
}

}  // namespace

std::vector<std::string> TextFile::ReadAllLines(const std::filesystem::path& path) {
  return SplitLines(ReadAllBytes(path));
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
