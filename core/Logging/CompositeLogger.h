#pragma once

#include <memory>
#include <vector>

#include "core/Logging/ILogger.h"

namespace ostrella {

// Hands each message to every logger in order; a failing logger stops the rest.
class CompositeLogger final : public ILogger {
 public:
  explicit CompositeLogger(std::vector<std::shared_ptr<ILogger>> loggers);
  void LogDebug(std::string_view message) override;
  void LogInformation(std::string_view message) override;
  void LogWarning(std::string_view message) override;
  void LogError(std::string_view message, const std::exception* exception = nullptr) override;

 private:
  const std::vector<std::shared_ptr<ILogger>> loggers_;
};

}  // namespace ostrella
