#include "shared/TextFile.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "shared/BinaryFile.h"
#include "shared/FileErrors.h"

namespace ostrella {

namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr size_t kBlockSize = size_t{1} << 20;

// Splits text that arrives in blocks into lines: a line or a CR LF pair may straddle two
// blocks, so the start of an unfinished line and a trailing CR are carried over.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& on_line) : on_line_(on_line) {}

  void Feed(std::string_view block) {
    if (at_start_) {
      // The mark is looked for in the first block only; every block but the last is full, so
      // a mark is never split.
      if (block.starts_with(kUtf8ByteOrderMark)) block.remove_prefix(kUtf8ByteOrderMark.size());
      at_start_ = false;
    }
    if (after_carriage_return_ && !block.empty()) {
      if (block.front() == '\n') block.remove_prefix(1);
      after_carriage_return_ = false;
    }
    const char* position = block.data();
    const char* const end = position + block.size();
    // memchr keeps multi-megabyte files fast. The next LF is remembered, so text whose lines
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
      if (stop == end) {
        unfinished_.append(position, stop);
        return;
      }
      Emit(std::string_view(position, static_cast<size_t>(stop - position)));
      position = stop + 1;
      if (*stop == '\r') {
        if (position == end) {
          after_carriage_return_ = true;
        } else if (*position == '\n') {
          ++position;
        }
      }
    }
  }

  // The end of the text: an unfinished last line is a line; a line end at the very end adds
  // no empty one.
  void Finish() {
    if (!unfinished_.empty()) Emit({});
  }

 private:
  void Emit(std::string_view tail) {
    if (unfinished_.empty()) {
      on_line_(tail);
      return;
    }
    unfinished_.append(tail);
    on_line_(unfinished_);
    unfinished_.clear();
  }

  const std::function<void(std::string_view)>& on_line_;
  std::string unfinished_;
  bool at_start_ = true;
  bool after_carriage_return_ = false;
};

}  // namespace

std::vector<std::string> TextFile::ReadAllLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  ForEachLine(path, [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::vector<std::string> TextFile::SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  const std::function<void(std::string_view)> keep = [&lines](std::string_view line) {
    lines.emplace_back(line);
  };
  LineSplitter splitter(keep);
  splitter.Feed(text);
  splitter.Finish();
  return lines;
}

void TextFile::ForEachLine(const std::filesystem::path& path,
                           const std::function<void(std::string_view line)>& on_line) {
  std::ifstream in = BinaryFile::OpenForReading(path);
  const auto block = std::make_unique<char[]>(kBlockSize);
  LineSplitter splitter(on_line);
  while (in) {
    in.read(block.get(), static_cast<std::streamsize>(kBlockSize));
    splitter.Feed(std::string_view(block.get(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) throw FileError("Cannot read file", path, errno);
  splitter.Finish();
}

}  // namespace ostrella
