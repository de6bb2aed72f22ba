#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Logging/ConsoleSink.h"
#include "core/Logging/LogLevel.h"

namespace ostrella {

// Records console lines with their colour instead of printing them.
class CapturingConsole final : public ConsoleSink {
 public:
  struct Line {
    std::string text;
    std::optional<ConsoleColor> color;
  };

  void WriteLine(std::string_view line, std::optional<ConsoleColor> color) override;
  std::vector<Line> Lines() const;
  std::vector<std::string> Texts() const;
  // True when some line contains the fragment.
  bool Contains(std::string_view fragment) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Routes every logger obtained through LogManager, at the given level, and the plain console
// lines into one capturing console while it lives; restores the default afterwards.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(LogLevel level = LogLevel::Debug);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CapturingConsole& Console() { return *console_; }

 private:
  std::shared_ptr<CapturingConsole> console_;
};

}  // namespace ostrella
