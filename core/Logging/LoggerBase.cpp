/*
 * Gives loggers their shared behaviour: each public Log method maps to a level, Log drops levels
 * below the minimum, and only then calls the subclass's WriteLog. FormatMessage builds the line
 * from the clock's wall time, the fixed-width level, the bracketed category when one is set, the
 * message and the full exception text.
 */
#include "core/Logging/LoggerBase.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {

LoggerBase::LoggerBase(std::string category_name, LogLevel minimum_level)
    : category_name_(std::move(category_name)), minimum_level_(minimum_level) {}

void LoggerBase::Log(LogLevel level, std::string_view message, const std::exception* exception) {
  if (IsEnabled(level)) WriteLog(level, message, exception);
}

void LoggerBase::LogDebug(std::string_view message) { Log(LogLevel::Debug, message, nullptr); }
void LoggerBase::LogInformation(std::string_view message) {
  Log(LogLevel::Information, message, nullptr);
}
void LoggerBase::LogWarning(std::string_view message) { Log(LogLevel::Warning, message, nullptr); }
void LoggerBase::LogError(std::string_view message, const std::exception* exception) {
  Log(LogLevel::Error, message, exception);
}

bool LoggerBase::IsEnabled(LogLevel level) const {
  // Compares the numeric levels: with minimum Information (2), Debug (1) is dropped and Warning
  // (3) passes.
  return static_cast<int32_t>(level) >= static_cast<int32_t>(minimum_level_);
}

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  // Before the epoch the count is negative, so the remainder can be as low as -999.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) % 1000;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>((millis.count() + 1000) % 1000));
  return buffer;
}

std::string LoggerBase::FormatMessage(LogLevel level, std::string_view message,
                                      const std::exception* exception) const {
  std::string line = FormatLocalTimestamp(Clock::Current().WallNow());
  line += ' ';
  line += GetLevelString(level);
  line += ' ';
  // An empty category leaves out the brackets entirely rather than printing [].
  if (!category_name_.empty()) {
    line += '[';
    line += category_name_;
    line += "] ";
  }
  line += message;
  if (exception) {
    line += " | Exception: ";
    line += FullExceptionText(*exception);
  }
  return line;
}

std::string LoggerBase::GetLevelString(LogLevel level) const {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Information:
      return "INFO ";
    case LogLevel::Warning:
      return "WARN ";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Critical:
      return "CRIT ";
  }
  // For level values outside the named ones; still five characters.
  return "UNKNW";
}

}  // namespace ostrella
