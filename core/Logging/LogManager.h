#pragma once

#include <memory>
#include <string>

#include "core/Logging/ILogger.h"
#include "core/Logging/LoggerFactory.h"

namespace ostrella {

// The process-wide logger factory. Reading it with none installed installs the default: one
// console provider with colours at level Information.
class LogManager {
 public:
  static std::shared_ptr<ILoggerFactory> Factory();
  // Disposes the factory it replaces; none returns to the lazily created default.
  static void SetFactory(std::shared_ptr<ILoggerFactory> factory);
  static std::shared_ptr<LoggerFactory> CreateFactory(const ILoggingConfiguration& configuration);

  template <typename T>
  static std::shared_ptr<ILoggerFor<T>> GetLogger() {
    return Factory()->template CreateLogger<T>();
  }
};

}  // namespace ostrella
