#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/Logging/ConsoleLogger.h"
#include "core/Logging/ILogger.h"

namespace ostrella {

// Hands out one ConsoleLogger per category, all with the provider's level and colours.
class ConsoleLoggerProvider final : public ILoggerProvider {
 public:
  ConsoleLoggerProvider(LogLevel minimum_level, bool use_colors,
                        std::shared_ptr<ConsoleSink> sink = StandardConsole());

  std::shared_ptr<ILogger> CreateLogger(const std::string& category) override;
  // Forgets the loggers made so far; those already handed out keep working.
  void Dispose() override;

 private:
  const LogLevel minimum_level_;
  const bool use_colors_;
  const std::shared_ptr<ConsoleSink> sink_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ConsoleLogger>> loggers_;
};

}  // namespace ostrella
