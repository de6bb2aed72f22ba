#pragma once

#include <QFont>
#include <QString>
#include <QtGlobal>
#include <memory>
#include <optional>

#include "core/Logging/ConsoleSink.h"
#include "core/Logging/ILogger.h"

namespace ostrella {

class App;

// The process entry of the desktop application and its two set-up steps.
class Program {
 public:
  // Sets logging up, starts the application and runs it until its main window has closed.
  // A start-up failure is logged, shown in a message box once Qt is up, and ends the process
  // with a non-zero status.
  static int Main(int argc, char** argv);

  // Installs the process-wide logger factory (one console provider with colours at level
  // Information) and writes the two start-up lines under the category "Application".
  static void ConfigureLogging(std::shared_ptr<ConsoleSink> console = StandardConsole());

  // The application object with Qt's own messages routed to the log and Inter as the default
  // font. Fails with a clear text when there is no display to show a window on.
  static std::unique_ptr<App> BuildUiApp(int& argc, char** argv);

  // The application's default font: Inter at 14 pixels, without text shaping.
  static QFont ApplicationFont();

  // Why no window can be shown: none while a display is named (or a Qt platform is chosen by
  // its own means); otherwise the text that says so.
  static std::optional<QString> MissingDisplay(int argc, char** argv);
};

// The logger of the category "Application": the start-up, the application object, its lifetime.
std::shared_ptr<ILogger> ApplicationLog();

// Writes one of Qt's own messages to the log under the category "Qt": warnings as warnings,
// critical and fatal messages as errors, the rest at the debug level.
void LogQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message);

}  // namespace ostrella
