#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Logging/ILogger.h"

namespace ostrella {

// Turns a category into a logger through its providers and caches it per category.
class LoggerFactory final : public ILoggerFactory {
 public:
  using ILoggerFactory::CreateLogger;

  std::shared_ptr<ILogger> CreateLogger(const std::string& category) override;
  void AddProvider(std::shared_ptr<ILoggerProvider> provider);
  void Dispose() override;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ILoggerProvider>> providers_;
  std::map<std::string, std::shared_ptr<ILogger>> cache_;
  std::atomic<bool> disposed_{false};
};

}  // namespace ostrella
