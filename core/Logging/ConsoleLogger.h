/*
 * Declares a LoggerBase subclass whose lines go to a console sink, by default the process's
 * standard output, coloured per level if asked.
 */
#pragma once

#include <memory>

#include "core/Logging/ConsoleSink.h"
#include "core/Logging/LoggerBase.h"

namespace ostrella {

class ConsoleLogger final : public LoggerBase {
 public:
  ConsoleLogger(std::string category_name, LogLevel minimum_level, bool use_colors,
                std::shared_ptr<ConsoleSink> sink = StandardConsole());

  static ConsoleColor GetLevelColor(LogLevel level);

 protected:
  void WriteLog(LogLevel level, std::string_view message, const std::exception* exception) override;

 private:
  const bool use_colors_;
  const std::shared_ptr<ConsoleSink> sink_;
};

}  // namespace ostrella
