/*
 * Builds one logger per category from the registered providers and caches it, so repeated requests
 * for a category return the same object until a provider is added or the factory is disposed.
 */
#include "core/Logging/LoggerFactory.h"

#include <utility>

#include "core/Logging/CompositeLogger.h"
#include "core/Logging/NullLogger.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {

std::shared_ptr<ILogger> LoggerFactory::CreateLogger(const std::string& category) {
  if (disposed_) throw ObjectDisposedError("LoggerFactory");
  // An empty category is filed and built under "Default", so "" and "Default" share one logger.
  const std::string name = category.empty() ? "Default" : category;
  std::lock_guard lock(mutex_);
  if (auto hit = cache_.find(name); hit != cache_.end()) return hit->second;

  std::shared_ptr<ILogger> logger;
  if (providers_.empty()) {
    logger = std::make_shared<NullLogger>();
  } else if (providers_.size() == 1) {
    logger = providers_.front()->CreateLogger(name);
  } else {
    std::vector<std::shared_ptr<ILogger>> loggers;
    loggers.reserve(providers_.size());
    for (const auto& provider : providers_) loggers.push_back(provider->CreateLogger(name));
    logger = std::make_shared<CompositeLogger>(std::move(loggers));
  }
  cache_[name] = logger;
  return logger;
}

void LoggerFactory::AddProvider(std::shared_ptr<ILoggerProvider> provider) {
  if (disposed_) throw ObjectDisposedError("LoggerFactory");
  if (!provider) throw ArgumentNullError("provider");
  std::lock_guard lock(mutex_);
  providers_.push_back(std::move(provider));
  // Loggers built from now on include the new provider; those handed out keep their set.
  cache_.clear();
}

void LoggerFactory::Dispose() {
  if (disposed_) return;
  std::lock_guard lock(mutex_);
  // Checked again under the lock so two racing calls dispose the providers only once.
  if (disposed_) return;
  for (const auto& provider : providers_) provider->Dispose();
  providers_.clear();
  cache_.clear();
  disposed_ = true;
}

}  // namespace ostrella
