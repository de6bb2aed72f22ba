/*
 * Collects logger providers into a configuration, with a builder whose setters chain by returning
 * itself.
 */
#include "core/Logging/LoggingConfiguration.h"

#include <utility>

#include "core/Utils/Exceptions.h"

namespace ostrella {

void LoggingConfiguration::AddProvider(std::shared_ptr<ILoggerProvider> provider) {
  if (!provider) throw ArgumentNullError("provider");
  std::lock_guard lock(mutex_);
  providers_.push_back(std::move(provider));
}

std::vector<std::shared_ptr<ILoggerProvider>> LoggingConfiguration::GetProviders() const {
  std::lock_guard lock(mutex_);
  // A copy, so callers can iterate it while providers are still being added.
  return providers_;
}

LoggingConfigurationBuilder& LoggingConfigurationBuilder::SetMinimumLevel(LogLevel level) {
  configuration_->MinimumLevel = level;
  return *this;
}

LoggingConfigurationBuilder& LoggingConfigurationBuilder::AddProvider(
    std::shared_ptr<ILoggerProvider> provider) {
  configuration_->AddProvider(std::move(provider));
  return *this;
}

std::shared_ptr<LoggingConfiguration> LoggingConfigurationBuilder::Build() {
  // Returns the builder's own configuration, not a copy, so later calls on this builder still
  // change it.
  return configuration_;
}

}  // namespace ostrella
