/*
 * Writes formatted log lines to a console sink: LoggerBase filters by level and builds the line,
 * then WriteLog hands it on, with a colour chosen by level when colours are on.
 */
#include "core/Logging/ConsoleLogger.h"

#include <utility>

namespace ostrella {

ConsoleLogger::ConsoleLogger(std::string category_name, LogLevel minimum_level, bool use_colors,
                             std::shared_ptr<ConsoleSink> sink)
    : LoggerBase(std::move(category_name), minimum_level),
      use_colors_(use_colors),
      sink_(std::move(sink)) {}

ConsoleColor ConsoleLogger::GetLevelColor(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return ConsoleColor::Gray;
    case LogLevel::Debug:
      return ConsoleColor::Cyan;
    case LogLevel::Information:
      return ConsoleColor::White;
    case LogLevel::Warning:
      return ConsoleColor::Yellow;
    case LogLevel::Error:
      return ConsoleColor::Red;
    case LogLevel::Critical:
      return ConsoleColor::Magenta;
  }
  // Reached only by a level value outside the named ones, which an enum class can still hold.
  return ConsoleColor::White;
}

void ConsoleLogger::WriteLog(LogLevel level, std::string_view message,
                             const std::exception* exception) {
  const std::string line = FormatMessage(level, message, exception);
  // Without colours the sink gets no colour at all rather than a default one.
  sink_->WriteLine(line, use_colors_ ? std::optional(GetLevelColor(level)) : std::nullopt);
}

}  // namespace ostrella
