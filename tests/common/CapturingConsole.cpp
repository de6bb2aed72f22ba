/*
 * Collects console output in memory behind one mutex, so loggers on any thread can write while a
 * test reads copies. ScopedLogCapture installs a logger factory and the plain console, both
 * writing into one shared capturing console, and removes both when it ends.
 */
#include "tests/common/CapturingConsole.h"

#include "core/Logging/ConsoleLoggerProvider.h"
#include "core/Logging/LogManager.h"
#include "core/Logging/LoggingConfiguration.h"

namespace ostrella {

void CapturingConsole::WriteLine(std::string_view line, std::optional<ConsoleColor> color) {
  std::lock_guard lock(mutex_);
  lines_.push_back({std::string(line), color});
}

std::vector<CapturingConsole::Line> CapturingConsole::Lines() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller reads it without holding the lock while other threads add lines.
  return lines_;
}

std::vector<std::string> CapturingConsole::Texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& line : lines_) texts.push_back(line.text);
  return texts;
}

bool CapturingConsole::Contains(std::string_view fragment) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void CapturingConsole::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

ScopedLogCapture::ScopedLogCapture(LogLevel level)
    : console_(std::make_shared<CapturingConsole>()) {
  // The same level is both the configuration's minimum and the console provider's level.
  auto configuration =
      LoggingConfigurationBuilder()
          .SetMinimumLevel(level)
          .AddProvider(std::make_shared<ConsoleLoggerProvider>(level, false, console_))
          .Build();
  LogManager::SetFactory(LogManager::CreateFactory(*configuration));
  SetPlainConsole(console_);
}

ScopedLogCapture::~ScopedLogCapture() {
  // Removed in the reverse order of installation: the plain console first, then the factory.
  SetPlainConsole(nullptr);
  LogManager::SetFactory(nullptr);
}

}  // namespace ostrella
