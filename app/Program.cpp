#include "app/Program.h"

#include <QFont>
#include <QFontDatabase>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/App.h"
#include "app/ViewModels/MainWindowViewModel.h"
#include "app/Views/MessageBox.h"
#include "core/Logging/ConsoleLoggerProvider.h"
#include "core/Logging/LogManager.h"
#include "core/Logging/LoggingConfiguration.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {

namespace {

using namespace Qt::StringLiterals;

constexpr char kQtCategory[] = "Qt";
const QString kDefaultFontFamily = u"Inter"_s;
constexpr int kDefaultFontPixels = 14;

void ReportStartupFailure(const std::exception& error, bool ui_is_up) {
  ApplicationLog()->LogError("启动失败", &error);
  if (!ui_is_up) return;
  // Nothing else is on screen: a box of its own, waited for right here.
  MessageBox box(nullptr, u"启动失败: "_s + QString::fromUtf8(error.what()), u"错误"_s);
  box.exec();
}

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
bool HasEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}
#endif

// libzip converts the time of every entry of an archive it opens with mktime, and glibc's
// mktime, while TZ is unset, looks the zone file up again at every call, under a lock of the
// whole process: a pack of a few hundred entries costs a millisecond of file look-ups, one
// thread at a time however many read packs. Naming the zone file that glibc reads anyway keeps
// every local time as it was and spares the look-ups. Done before any other thread runs; a TZ
// that the user set stays.
void NameTheLocalTimeZone() {
#ifdef __GLIBC__
  setenv("TZ", ":/etc/localtime", 0);
#endif
}

// Reading a pack allocates and frees a few megabytes (the inflated description and its parsed
// tree), on several threads at start-up. glibc hands freed memory back to the system as soon as
// a little is free, and every thread then faults it in afresh, while each hand-back stops every
// processor that runs a thread of the process; that costs the reading half its time. Freed
// memory is kept for reuse instead, up to far more than the reading ever holds at once.
void KeepFreedMemory() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

}  // namespace

int Program::Main(int argc, char** argv) {
  NameTheLocalTimeZone();
  KeepFreedMemory();
  try {
    ConfigureLogging();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "日志系统配置失败: %s\n", error.what());
    return EXIT_FAILURE;
  }
  // The packs are read while the toolkit starts and the window is made.
  MainWindowViewModel::PackReadAhead read_ahead = MainWindowViewModel::PackReadAhead::Start(
      FlashOperationService::Environment::System().DefaultPacksDirectory);
  std::unique_ptr<App> app;
  try {
    app = BuildUiApp(argc, argv);
    app->Initialize();
    app->OnFrameworkInitializationCompleted(std::move(read_ahead));
  } catch (const std::exception& error) {
    ReportStartupFailure(error, app != nullptr);
    return EXIT_FAILURE;
  }
  return app->Run();
}

void Program::ConfigureLogging(std::shared_ptr<ConsoleSink> console) {
  LoggingConfigurationBuilder builder;
  builder.SetMinimumLevel(LogLevel::Information);
  builder.AddProvider(
      std::make_shared<ConsoleLoggerProvider>(LogLevel::Information, true, std::move(console)));
  LogManager::SetFactory(LogManager::CreateFactory(*builder.Build()));
  const std::shared_ptr<ILogger> log = ApplicationLog();
  log->LogInformation("Ostrella GUI应用程序启动");
  log->LogInformation("日志系统已配置 - 控制台输出，默认级别: Information");
}

std::unique_ptr<App> Program::BuildUiApp(int& argc, char** argv) {
  if (const std::optional<QString> missing = MissingDisplay(argc, argv)) {
    throw Exception(missing->toStdString());
  }
  qInstallMessageHandler(&LogQtMessage);
  auto app = std::make_unique<App>(argc, argv);
  if (!QFontDatabase::hasFamily(kDefaultFontFamily)) {
    ApplicationLog()->LogWarning("未找到Inter字体（Debian软件包 fonts-inter），使用系统默认字体");
  }
  QApplication::setFont(ApplicationFont());
  return app;
}

QFont Program::ApplicationFont() {
  QFont font(kDefaultFontFamily);
  font.setPixelSize(kDefaultFontPixels);
  // Inter's contextual alternates draw the x of "0x8000000" as a multiplication sign; Latin and
  // Chinese text need no shaping, so none is done and an address reads as typed.
  font.setStyleStrategy(QFont::PreferNoShaping);
  return font;
}

std::optional<QString> Program::MissingDisplay(int argc, char** argv) {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
  if (HasEnvironment("DISPLAY") || HasEnvironment("WAYLAND_DISPLAY") ||
      HasEnvironment("QT_QPA_PLATFORM")) {
    return std::nullopt;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0) return std::nullopt;
  }
  return u"没有可用的图形显示（DISPLAY 和 WAYLAND_DISPLAY 均未设置），无法打开窗口；请在桌面会话中启动"_s;
#else
  (void)argc;
  (void)argv;
  return std::nullopt;
#endif
}

std::shared_ptr<ILogger> ApplicationLog() {
  return LogManager::Factory()->CreateLogger("Application");
}

void LogQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const std::shared_ptr<ILogger> log = LogManager::Factory()->CreateLogger(kQtCategory);
  const char* category = context.category;
  std::string text = message.toStdString();
  if (category != nullptr && std::strcmp(category, "default") != 0) {
    text = std::string(category) + ": " + text;
  }
  switch (type) {
    case QtWarningMsg:
      log->LogWarning(text);
      break;
    case QtCriticalMsg:
    case QtFatalMsg:
      log->LogError(text);
      break;
    case QtDebugMsg:
    case QtInfoMsg:
      log->LogDebug(text);
      break;
  }
}

}  // namespace ostrella
