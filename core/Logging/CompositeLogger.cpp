/*
 * Forwards each log call to a fixed list of loggers in their given order, with the message and
 * exception unchanged.
 */
#include "core/Logging/CompositeLogger.h"

#include <utility>

#include "core/Utils/Exceptions.h"

namespace ostrella {

CompositeLogger::CompositeLogger(std::vector<std::shared_ptr<ILogger>> loggers)
    : loggers_(std::move(loggers)) {
  for (const auto& logger : loggers_) {
    // Any null entry rejects the whole list, so the forwarding loops never test for null; an empty
    // list is accepted and then drops every call.
    if (!logger) throw ArgumentNullError("loggers");
  }
}

void CompositeLogger::LogDebug(std::string_view message) {
  for (const auto& l : loggers_) l->LogDebug(message);
}
void CompositeLogger::LogInformation(std::string_view message) {
  for (const auto& l : loggers_) l->LogInformation(message);
}
void CompositeLogger::LogWarning(std::string_view message) {
  for (const auto& l : loggers_) l->LogWarning(message);
}
void CompositeLogger::LogError(std::string_view message, const std::exception* exception) {
  for (const auto& l : loggers_) l->LogError(message, exception);
}

}  // namespace ostrella
