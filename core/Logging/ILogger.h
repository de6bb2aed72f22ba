#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/Utils/TypeName.h"

namespace ostrella {

// The logging interface every class writes its diagnostics through. An empty message stands
// for an absent one; the exception of LogError may be absent.
class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void LogDebug(std::string_view message) = 0;
  virtual void LogInformation(std::string_view message) = 0;
  virtual void LogWarning(std::string_view message) = 0;
  virtual void LogError(std::string_view message, const std::exception* exception = nullptr) = 0;
};

// A logger whose category is named after class T; it adds no operation.
template <typename T>
class ILoggerFor : public ILogger {};

class ILoggerProvider {
 public:
  virtual ~ILoggerProvider() = default;
  virtual std::shared_ptr<ILogger> CreateLogger(const std::string& category) = 0;
  virtual void Dispose() = 0;
};

template <typename T>
class Logger;

class ILoggerFactory {
 public:
  virtual ~ILoggerFactory() = default;
  virtual std::shared_ptr<ILogger> CreateLogger(const std::string& category) = 0;
  virtual void Dispose() = 0;

  // A new Logger<T> around the cached logger of T's simple class name.
  template <typename T>
  std::shared_ptr<ILoggerFor<T>> CreateLogger() {
    return std::make_shared<Logger<T>>(CreateLogger(SimpleTypeName<T>()));
  }
};

class ILoggingConfiguration {
 public:
  virtual ~ILoggingConfiguration() = default;
  virtual std::vector<std::shared_ptr<ILoggerProvider>> GetProviders() const = 0;
};

}  // namespace ostrella

#include "core/Logging/Logger.h"
