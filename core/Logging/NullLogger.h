/*
 * A logger that discards every call; the factory hands it out when it has no providers.
 */
#pragma once

#include "core/Logging/ILogger.h"

namespace ostrella {

class NullLogger final : public ILogger {
 public:
  void LogDebug(std::string_view) override {}
  void LogInformation(std::string_view) override {}
  void LogWarning(std::string_view) override {}
  void LogError(std::string_view, const std::exception* = nullptr) override {}
};

}  // namespace ostrella
