#pragma once

#include <QApplication>
#include <QTranslator>
#include <memory>
#include <optional>

#include "app/ViewLocator.h"
#include "app/ViewModels/MainWindowViewModel.h"
#include "app/Views/MainWindow.h"
#include "core/Logging/ILogger.h"

namespace ostrella {

class DesktopLifetime;
class LookFollower;
class UiServices;

// The application object: the application-wide look, the main window and its view model, and
// the lifetime that ends the application once the window has closed.
class App : public QApplication {
  Q_OBJECT

 public:
  App(int& argc, char** argv);
  ~App() override;

  // The application-wide look: the style sheet that follows the platform's light or dark
  // palette, Qt's own texts in Chinese, the window icon.
  void Initialize();
  // Creates the main window first, then its view model (which reads the packs and the
  // settings), binds them and shows the window. Fails with the reason when either cannot be
  // made. `read_ahead`: the packs of the default folder, read ahead for the view model's
  // catalogues; none: they read the packs when they are built.
  void OnFrameworkInitializationCompleted(MainWindowViewModel::PackReadAhead read_ahead = {});
  // Runs the event loop until the lifetime has ended; the process's exit status.
  int Run();

 private:
  void InstallTranslations();

  std::shared_ptr<ILogger> logger_;
  LookFollower* look_ = nullptr;
  QTranslator translator_;
  // The data template for view models. None of them has a view of the name it derives (the
  // main window is MainWindow), so no view is registered with it.
  ViewLocator view_locator_;
  // Torn down in the reverse order: the view model first, which the window shows and which
  // asks the services.
  std::unique_ptr<UiServices> ui_;
  std::optional<MainWindow> window_;
  std::unique_ptr<MainWindowViewModel> view_model_;
  DesktopLifetime* lifetime_ = nullptr;
};

}  // namespace ostrella
