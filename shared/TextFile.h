#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrella {

// Whole-file text reading in the way the HEX reader's callers need it: UTF-8, lines without
// their ends. No state.
class TextFile {
 public:
  // The file's lines in order. A UTF-8 byte-order mark is dropped; CR LF, LF and a lone CR each
  // end a line, and a line end at the very end of the file adds no empty line. The bytes of a
  // line pass through as they are (UTF-8 stays UTF-8). Fails with an IoError naming the path
  // when the file cannot be opened or read.
  static std::vector<std::string> ReadAllLines(const std::filesystem::path& path);

  // The same splitting over text already in memory.
  static std::vector<std::string> SplitLines(std::string_view text);

  // Hands the file's lines to `on_line` one by one, split as ReadAllLines splits them, while
  // reading the file a block at a time: a file of any size costs one small buffer, not a copy
  // of the whole file and a string for every line. A line is valid only during its call.
  static void ForEachLine(const std::filesystem::path& path,
                          const std::function<void(std::string_view line)>& on_line);
};

}  // namespace ostrella
