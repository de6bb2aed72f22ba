/*
 * Wraps the shared logger of a category in a type tagged with the class T, so code can ask for a
 * logger of its own class; it adds no behaviour of its own.
 */
#pragma once

#include <memory>
#include <utility>

#include "core/Logging/ILogger.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {

// Passes every call to the category's shared logger.
template <typename T>
class Logger final : public ILoggerFor<T> {
 public:
  explicit Logger(std::shared_ptr<ILogger> inner) : inner_(std::move(inner)) {
    // Checked once here so the forwarding methods can use inner_ without a test.
    if (!inner_) throw ArgumentNullError("logger");
  }
  void LogDebug(std::string_view message) override { inner_->LogDebug(message); }
  void LogInformation(std::string_view message) override { inner_->LogInformation(message); }
  void LogWarning(std::string_view message) override { inner_->LogWarning(message); }
  void LogError(std::string_view message, const std::exception* exception = nullptr) override {
    inner_->LogError(message, exception);
  }

 private:
  std::shared_ptr<ILogger> inner_;
};

}  // namespace ostrella
