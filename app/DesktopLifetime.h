#pragma once

#include <QObject>
#include <memory>

#include "core/Logging/ILogger.h"

namespace ostrella {

class MainWindow;
class MainWindowViewModel;

// Decides when the application ends: when its main window has closed. A chip operation still
// running then is let run to its end (its own time-outs bound it), so no process exit cuts a
// flash write short and nothing is torn down under its worker; the wait is logged once.
class DesktopLifetime : public QObject {
  Q_OBJECT

 public:
  DesktopLifetime(MainWindow& window, MainWindowViewModel& view_model, QObject* parent = nullptr);

 signals:
  // The window has closed and no chip operation runs: the application may quit.
  void Ended();

 private:
  void OnWindowClosed();
  void End();

  MainWindowViewModel& view_model_;
  std::shared_ptr<ILogger> logger_;
  bool ended_ = false;
};

}  // namespace ostrella
