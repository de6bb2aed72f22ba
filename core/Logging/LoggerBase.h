#pragma once

#include <chrono>
#include <string>

#include "core/Logging/ILogger.h"
#include "core/Logging/LogLevel.h"

namespace ostrella {

// Level filtering and the console line layout; subclasses decide where a line goes.
class LoggerBase : public ILogger {
 public:
  LoggerBase(std::string category_name, LogLevel minimum_level);

  virtual void Log(LogLevel level, std::string_view message, const std::exception* exception);
  void LogDebug(std::string_view message) override;
  void LogInformation(std::string_view message) override;
  void LogWarning(std::string_view message) override;
  void LogError(std::string_view message, const std::exception* exception = nullptr) override;
  virtual bool IsEnabled(LogLevel level) const;

  LogLevel MinimumLevel() const { return minimum_level_; }

  // "yyyy-MM-dd HH:mm:ss.fff LEVEL [category] message | Exception: text"
  virtual std::string FormatMessage(LogLevel level, std::string_view message,
                                    const std::exception* exception) const;
  // Always five characters.
  virtual std::string GetLevelString(LogLevel level) const;

 protected:
  virtual void WriteLog(LogLevel level, std::string_view message,
                        const std::exception* exception) = 0;

 private:
  const std::string category_name_;
  const LogLevel minimum_level_;
};

// The local time formatted "yyyy-MM-dd HH:mm:ss.fff", as log lines stamp it.
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point when);

}  // namespace ostrella
