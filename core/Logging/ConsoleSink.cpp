#include "core/Logging/ConsoleSink.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "core/Utils/Exceptions.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace ostrella {
namespace {

bool StdoutIsTerminal() {
#if defined(_WIN32)
  // Log lines are UTF-8 (Chinese texts among them); the console's default code page is not.
  SetConsoleOutputCP(CP_UTF8);
  if (!_isatty(_fileno(stdout))) return false;
  // Windows 10 and later render ANSI colour codes once virtual-terminal processing is on.
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(handle, &mode)) return false;
  return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
  return isatty(fileno(stdout)) != 0;
#endif
}

const char* AnsiCode(ConsoleColor color) {
  switch (color) {
    case ConsoleColor::Gray:
      return "\x1b[37m";
    case ConsoleColor::Cyan:
      return "\x1b[96m";
    case ConsoleColor::Red:
      return "\x1b[91m";
    case ConsoleColor::Magenta:
      return "\x1b[95m";
    case ConsoleColor::Yellow:
      return "\x1b[93m";
    case ConsoleColor::White:
      return "\x1b[97m";
  }
  return "\x1b[97m";
}

class StandardOutputSink final : public ConsoleSink {
 public:
  StandardOutputSink() : colours_(StdoutIsTerminal()) {}

  void WriteLine(std::string_view line, std::optional<ConsoleColor> color) override {
    std::string out;
    out.reserve(line.size() + 16);
    // A terminal cannot report its colour, so "restore" means back to its default.
    const bool coloured = colours_ && color.has_value();
    if (coloured) out += AnsiCode(*color);
    out += line;
    if (coloured) out += "\x1b[0m";
    out += '\n';
    // One fwrite holds the stream's lock for the whole line.
    const size_t written = std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    if (written != out.size()) throw IoError("console write failed");
  }

 private:
  const bool colours_;
};

std::mutex plain_mutex;
std::shared_ptr<ConsoleSink> plain_sink;

}  // namespace

std::shared_ptr<ConsoleSink> StandardConsole() {
  static const std::shared_ptr<ConsoleSink> sink = std::make_shared<StandardOutputSink>();
  return sink;
}

void WritePlainConsoleLine(std::string_view line) {
  std::shared_ptr<ConsoleSink> sink;
  {
    std::lock_guard lock(plain_mutex);
    sink = plain_sink;
  }
  (sink ? sink : StandardConsole())->WriteLine(line, std::nullopt);
}

void SetPlainConsole(std::shared_ptr<ConsoleSink> sink) {
  std::lock_guard lock(plain_mutex);
  plain_sink = std::move(sink);
}

}  // namespace ostrella
