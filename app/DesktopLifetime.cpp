/*
 * Emits Ended once the main window has closed and no chip operation runs, waiting for the view
 * model's busy flag to drop otherwise.
 */
#include "app/DesktopLifetime.h"

#include "app/Program.h"
#include "app/ViewModels/MainWindowViewModel.h"
#include "app/Views/MainWindow.h"

namespace ostrella {

DesktopLifetime::DesktopLifetime(MainWindow& window, MainWindowViewModel& view_model,
                                 QObject* parent)
    : QObject(parent), view_model_(view_model), logger_(ApplicationLog()) {
  connect(&window, &MainWindow::Closed, this, &DesktopLifetime::OnWindowClosed);
}

void DesktopLifetime::OnWindowClosed() {
  if (!view_model_.IsDownloading()) {
    End();
    return;
  }
  logger_->LogInformation("主窗口已关闭，等待正在运行的芯片操作结束");
  // The connection is never removed, so the busy flag may drop again later; End's flag keeps Ended
  // to one emission.
  connect(&view_model_, &MainWindowViewModel::IsDownloadingChanged, this, [this](bool busy) {
    if (!busy) End();
  });
}

void DesktopLifetime::End() {
  if (ended_) return;
  ended_ = true;
  emit Ended();
}

}  // namespace ostrella
