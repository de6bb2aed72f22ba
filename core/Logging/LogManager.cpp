/*
 * Keeps the process-wide logger factory behind one lock: Factory builds the console default on
 * first need, SetFactory replaces and disposes it, and CreateFactory builds a new factory from a
 * configuration.
 */
#include "core/Logging/LogManager.h"

#include <mutex>
#include <utility>

#include "core/Logging/ConsoleLoggerProvider.h"
#include "core/Logging/LoggingConfiguration.h"

namespace ostrella {
namespace {

std::mutex& StaticLock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<ILoggerFactory>& Installed() {
  static std::shared_ptr<ILoggerFactory> factory;
  return factory;
}

}  // namespace

std::shared_ptr<ILoggerFactory> LogManager::Factory() {
  std::lock_guard lock(StaticLock());
  auto& installed = Installed();
  if (!installed) {
    auto configuration =
        LoggingConfigurationBuilder()
            .SetMinimumLevel(LogLevel::Information)
            .AddProvider(std::make_shared<ConsoleLoggerProvider>(LogLevel::Information, true))
            .Build();
    installed = CreateFactory(*configuration);
  }
  return installed;
}

void LogManager::SetFactory(std::shared_ptr<ILoggerFactory> factory) {
  std::lock_guard lock(StaticLock());
  auto& installed = Installed();
  // A LoggerFactory disposed here throws on any later CreateLogger, so holders of the old factory
  // must fetch it again.
  if (installed) installed->Dispose();
  installed = std::move(factory);
}

std::shared_ptr<LoggerFactory> LogManager::CreateFactory(
    const ILoggingConfiguration& configuration) {
  auto factory = std::make_shared<LoggerFactory>();
  // Only the providers are taken, in their order; the configuration's MinimumLevel is not read
  // here.
  for (auto& provider : configuration.GetProviders()) factory->AddProvider(provider);
  return factory;
}

}  // namespace ostrella
