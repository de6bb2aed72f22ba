#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace ostrella {

// The 16-colour console palette, by its conventional numbers.
enum class ConsoleColor : int32_t {
  Gray = 7,
  Red = 12,
  Magenta = 13,
  Yellow = 14,
  Cyan = 11,
  White = 15,
};

// Where console lines go. Each line and its line end are written in one piece, so lines of
// concurrent threads never interleave; with a colour the line is shown in it and the colour is
// restored after it in the same write.
class ConsoleSink {
 public:
  virtual ~ConsoleSink() = default;
  virtual void WriteLine(std::string_view line, std::optional<ConsoleColor> color) = 0;
};

// The process's standard output. Colour codes are sent only when it is a terminal.
std::shared_ptr<ConsoleSink> StandardConsole();

// Plain lines (no time stamp, no level) that some layers write straight to the console.
void WritePlainConsoleLine(std::string_view line);
// Redirects the plain lines (tests); none restores standard output.
void SetPlainConsole(std::shared_ptr<ConsoleSink> sink);

}  // namespace ostrella
