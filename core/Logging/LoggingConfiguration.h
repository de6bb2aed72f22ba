#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "core/Logging/ILogger.h"
#include "core/Logging/LogLevel.h"

namespace ostrella {

// The providers that start-up collects before it installs the factory. The factory built from
// it takes only the providers: each provider filters by its own minimum level.
class LoggingConfiguration final : public ILoggingConfiguration {
 public:
  void AddProvider(std::shared_ptr<ILoggerProvider> provider);
  std::vector<std::shared_ptr<ILoggerProvider>> GetProviders() const override;

  LogLevel MinimumLevel = LogLevel::Information;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ILoggerProvider>> providers_;
};

class LoggingConfigurationBuilder {
 public:
  LoggingConfigurationBuilder& SetMinimumLevel(LogLevel level);
  LoggingConfigurationBuilder& AddProvider(std::shared_ptr<ILoggerProvider> provider);
  std::shared_ptr<LoggingConfiguration> Build();

 private:
  std::shared_ptr<LoggingConfiguration> configuration_ = std::make_shared<LoggingConfiguration>();
};

}  // namespace ostrella
