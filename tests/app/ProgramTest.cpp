/*
 * Tests Program's start-up pieces: the logging it configures, the routing of Qt's own messages
 * into the log by LogQtMessage, and MissingDisplay's decision that no graphical display is
 * available. MissingDisplay decides from the environment and the arguments. ScopedEnvironment
 * keeps each display case from seeing the test run's variables or another case's.
 */
#include "app/Program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <optional>
#include <string>
#include <vector>

#include "core/Logging/LogManager.h"
#include "tests/common/CapturingConsole.h"

namespace ostrella {
namespace {

using ::testing::EndsWith;

// An empty type whose name becomes the logger's category, shown as [Probe] in the line.
struct Probe {};

TEST(ProgramTest, LoggingStartsWithTheTwoStartUpLinesAtInformationWithColours) {
  const auto console = std::make_shared<CapturingConsole>();
  Program::ConfigureLogging(console);
  LogManager::GetLogger<Probe>()->LogDebug("below the level");
  LogManager::GetLogger<Probe>()->LogInformation("later");
  const std::vector<CapturingConsole::Line> lines = console->Lines();
  // Removes the factory before any assertion, so a failing ASSERT cannot leave this console
  // catching other tests' lines. The lines were copied out just above.
  LogManager::SetFactory(nullptr);

  // Three lines in all: the two start-up lines and the information line. The debug line is below
  // the default Information level.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0].text, EndsWith(" INFO  [Application] Ostrella GUI应用程序启动"));
  EXPECT_THAT(lines[1].text,
              EndsWith(" INFO  [Application] 日志系统已配置 - 控制台输出，默认级别: Information"));
  EXPECT_THAT(lines[2].text, EndsWith(" INFO  [Probe] later"));
  for (const CapturingConsole::Line& line : lines) EXPECT_TRUE(line.color.has_value());
}

// A named category, so the routed text carries the name and a colon before the message.
Q_LOGGING_CATEGORY(kPlatformCategory, "qt.qpa.test")

TEST(ProgramTest, QtMessagesGoToTheLogByTheirLevel) {
  ScopedLogCapture capture(LogLevel::Debug);
  // The previous handler is put back at the end, so other tests get their usual handling.
  const QtMessageHandler previous = qInstallMessageHandler(&LogQtMessage);
  qWarning("a warning");
  qCWarning(kPlatformCategory, "could not connect to display");
  qCritical("a critical message");
  qDebug("a debug message");
  qInstallMessageHandler(previous);

  const std::vector<std::string> lines = capture.Console().Texts();
  // qWarning and qCWarning map to WARN, qCritical maps to ERROR and qDebug maps to DEBUG. The
  // capture's Debug level is what lets the last line through.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], EndsWith(" WARN  [Qt] a warning"));
  EXPECT_THAT(lines[1], EndsWith(" WARN  [Qt] qt.qpa.test: could not connect to display"));
  EXPECT_THAT(lines[2], EndsWith(" ERROR [Qt] a critical message"));
  EXPECT_THAT(lines[3], EndsWith(" DEBUG [Qt] a debug message"));
}

// Sets environment variables for its life and puts the old values back.
class ScopedEnvironment {
 public:
  // Saves and clears all three display variables before setting the given ones, so a case sees
  // only what it lists.
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      saved_.emplace_back(name, qEnvironmentVariableIsSet(name)
                                    ? std::optional<QByteArray>(qgetenv(name))
                                    : std::nullopt);
      qunsetenv(name);
    }
    for (const auto& [name, value] : values) qputenv(name, value);
  }
  ~ScopedEnvironment() {
    // Restores each saved value, and unsets the variables that were not set before.
    for (const auto& [name, value] : saved_) {
      if (value) {
        qputenv(name, *value);
      } else {
        qunsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

TEST(ProgramTest, WithoutADisplayStartUpSaysSoInsteadOfLettingQtAbort) {
  struct Case {
    std::initializer_list<std::pair<const char*, const char*>> environment;
    std::vector<const char*> arguments;
    bool missing;
  };
  const Case cases[] = {
      {{}, {"ostrella"}, true},
      {{{"DISPLAY", ""}}, {"ostrella"}, true},
      {{{"DISPLAY", ":0"}}, {"ostrella"}, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, {"ostrella"}, false},
      {{{"QT_QPA_PLATFORM", "offscreen"}}, {"ostrella"}, false},
      {{}, {"ostrella", "-platform", "offscreen"}, false},
  };
  for (const Case& c : cases) {
    const ScopedEnvironment environment(c.environment);
    std::vector<char*> argv;
    // Builds the char* array that MissingDisplay takes in the form main receives it.
    for (const char* argument : c.arguments) argv.push_back(const_cast<char*>(argument));
    const std::optional<QString> missing =
        Program::MissingDisplay(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(missing.has_value(), c.missing) << c.arguments.size();
    if (missing) {
      EXPECT_TRUE(missing->startsWith(QStringLiteral("没有可用的图形显示")));
    }
  }
}

}  // namespace
}  // namespace ostrella
