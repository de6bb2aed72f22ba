/*
 * Creates console loggers on demand, one per category, all sharing the provider's level, colour
 * choice and sink.
 */
#include "core/Logging/ConsoleLoggerProvider.h"

#include <utility>

namespace ostrella {

ConsoleLoggerProvider::ConsoleLoggerProvider(LogLevel minimum_level, bool use_colors,
                                             std::shared_ptr<ConsoleSink> sink)
    : minimum_level_(minimum_level), use_colors_(use_colors), sink_(std::move(sink)) {}

std::shared_ptr<ILogger> ConsoleLoggerProvider::CreateLogger(const std::string& category) {
  std::lock_guard lock(mutex_);
  // operator[] inserts an empty slot for a new category; under the lock, concurrent requests for
  // one category receive the same logger.
  auto& slot = loggers_[category];
  if (!slot) slot = std::make_shared<ConsoleLogger>(category, minimum_level_, use_colors_, sink_);
  return slot;
}

void ConsoleLoggerProvider::Dispose() {
  std::lock_guard lock(mutex_);
  loggers_.clear();
}

}  // namespace ostrella
