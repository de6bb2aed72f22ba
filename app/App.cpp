/*
 * Builds the application in calls that must come in order. The constructor picks up the
 * application log. Initialize installs the look follower, Qt's Chinese translations and the window
 * icon. OnFrameworkInitializationCompleted then builds the window, the UI services, the view model
 * and the lifetime, binds them and shows the window. The lifetime's Ended signal quits the event
 * loop that Run starts.
 */
#include "app/App.h"

#include <QLibraryInfo>
#include <QLocale>

#include "app/DesktopLifetime.h"
#include "app/Program.h"
#include "app/ViewModels/MainWindowViewModel.h"
#include "app/Views/Assets.h"
#include "app/Views/MainWindow.h"
#include "app/Views/Style.h"
#include "app/Views/WidgetUiServices.h"

namespace ostrella {

using namespace Qt::StringLiterals;

App::App(int& argc, char** argv) : QApplication(argc, argv), logger_(ApplicationLog()) {}

App::~App() = default;

void App::Initialize() {
  look_ = new LookFollower(this);
  InstallTranslations();
  setWindowIcon(LogoIcon());
}

void App::InstallTranslations() {
  // Qt's own texts in Chinese; the user's locale itself stays theirs (it sorts and lower-cases
  // the chooser's texts).
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  // load tries the locale-derived names of the qtbase file in the translations folder. On failure
  // the translator is never installed, so Qt's dialogs keep their built-in English.
  if (!translator_.load(chinese, u"qtbase"_s, u"_"_s, folder)) {
    logger_->LogWarning(
        "未找到Qt的中文翻译 qtbase_zh_CN.qm（Debian软件包 qt6-translations-l10n）于 " +
        folder.toStdString() + "，Qt自带的对话框显示英文");
    return;
  }
  // installTranslator keeps only a pointer, so the translator has to be a member that lives as
  // long as the application.
  installTranslator(&translator_);
}

void App::OnFrameworkInitializationCompleted(MainWindowViewModel::PackReadAhead read_ahead) {
  FlashOperationService::Environment environment = FlashOperationService::Environment::System();
  window_.emplace();
  // The services ask MainWindow::Instance for their parent widget each time they need one, instead
  // of holding window_.
  ui_ = std::make_unique<WidgetUiServices>(
      [] { return static_cast<QWidget*>(MainWindow::Instance()); });
  view_model_ =
      std::make_unique<MainWindowViewModel>(*ui_, std::move(environment), std::move(read_ahead));
  // The window gets a raw pointer; view_model_ owns the view model and is declared after window_,
  // so it is destroyed first.
  window_->SetViewModel(view_model_.get());
  // The lifetime, not the last window, decides when the application ends.
  setQuitOnLastWindowClosed(false);
  lifetime_ = new DesktopLifetime(*window_, *view_model_, this);
  // Queued, so quit runs from the event loop after the code emitting Ended has returned.
  connect(lifetime_, &DesktopLifetime::Ended, this, &QCoreApplication::quit, Qt::QueuedConnection);
  window_->show();
}

int App::Run() { return exec(); }

}  // namespace ostrella
