/*
 * Tests the logging stack by writing into a CapturingConsole and reading its lines back. Covered
 * are the console logger's line layout, level strings, colours and minimum level, the factory's
 * per-category cache and how adding providers changes what it hands out, disposal of factory and
 * provider, LogManager's default factory and class-derived names, and concurrent first requests.
 * Each line starts with a 23-character timestamp, so assertions compare the text from index 23
 * onwards.
 */
#include <cctype>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/Logging/CompositeLogger.h"
#include "core/Logging/ConsoleLogger.h"
#include "core/Logging/ConsoleLoggerProvider.h"
#include "core/Logging/LogManager.h"
#include "core/Logging/LoggerFactory.h"
#include "core/Logging/LoggingConfiguration.h"
#include "core/Logging/NullLogger.h"
#include "core/Utils/Exceptions.h"
#include "tests/common/CapturingConsole.h"

namespace ostrella {
namespace {

class DebugPort {};  // only its name matters: loggers are named after their class
namespace inner {
// A templated type in a nested namespace: the manager test expects its logger to be named plain
// "Wrapper", with neither namespace nor template argument.
template <typename T>
struct Wrapper {};
}  // namespace inner

// "yyyy-MM-dd HH:mm:ss.fff" at the start of the line.
bool StartsWithTimestamp(const std::string& line) {
  // A 'd' stands for any digit and every other character must match exactly; its 23 characters are
  // the prefix the layout test strips.
  const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
  // The loop below indexes line[i] across the whole shape, so shorter lines are rejected first.
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast keeps std::isdigit defined for bytes above 0x7F, such as the UTF-8 messages other
    // tests log.
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

struct LoggingTest : ::testing::Test {
  std::shared_ptr<CapturingConsole> console = std::make_shared<CapturingConsole>();
};

TEST_F(LoggingTest, LineLayout) {
  // A Trace minimum lets every level through, so only the layout is under test here.
  ConsoleLogger logger("DebugPort", LogLevel::Trace, false, console);
  const std::runtime_error cause("boom");
  logger.Log(LogLevel::Information, "hello", nullptr);
  // A cause is appended as " | Exception: <type>: <what>", as the second expected line shows.
  logger.LogError("failed", &cause);
  // An empty message still produces a line, ending in the space after the category.
  logger.LogWarning("");
  // An empty category drops the bracketed part altogether, as the fourth expected line shows.
  ConsoleLogger uncategorised("", LogLevel::Trace, false, console);
  uncategorised.LogDebug("bare");

  const auto lines = console->Texts();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_TRUE(StartsWithTimestamp(line)) << line;
  // Level names are padded to five characters, so INFO and WARN carry an extra space.
  EXPECT_EQ(lines[0].substr(23), " INFO  [DebugPort] hello");
  EXPECT_EQ(lines[1].substr(23), " ERROR [DebugPort] failed | Exception: std::runtime_error: boom");
  EXPECT_EQ(lines[2].substr(23), " WARN  [DebugPort] ");
  EXPECT_EQ(lines[3].substr(23), " DEBUG bare");
}

TEST_F(LoggingTest, LevelStringsAndColours) {
  ConsoleLogger logger("c", LogLevel::Trace, true, console);
  struct Case {
    LogLevel level;
    const char* text;
    ConsoleColor color;
  };
  const Case cases[] = {
      {LogLevel::Trace, "TRACE", ConsoleColor::Gray},
      {LogLevel::Debug, "DEBUG", ConsoleColor::Cyan},
      {LogLevel::Information, "INFO ", ConsoleColor::White},
      {LogLevel::Warning, "WARN ", ConsoleColor::Yellow},
      {LogLevel::Error, "ERROR", ConsoleColor::Red},
      {LogLevel::Critical, "CRIT ", ConsoleColor::Magenta},
      {static_cast<LogLevel>(9), "UNKNW", ConsoleColor::White},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logger.GetLevelString(c.level), c.text);
    // Clearing before each case makes Lines()[0] the line of this case alone.
    console->Clear();
    logger.Log(c.level, "m", nullptr);
    ASSERT_EQ(console->Lines().size(), 1u);
    EXPECT_EQ(console->Lines()[0].color, c.color);
  }
}

TEST_F(LoggingTest, MinimumLevelFilters) {
  ConsoleLogger logger("c", LogLevel::Information, false, console);
  // Debug is below the Information minimum and is dropped, leaving one line.
  logger.LogDebug("hidden");
  logger.LogWarning("shown");
  ASSERT_EQ(console->Texts().size(), 1u);
  EXPECT_NE(console->Texts()[0].find("WARN  [c] shown"), std::string::npos);
}

TEST_F(LoggingTest, FactoryCachesPerCategoryUntilAProviderIsAdded) {
  LoggerFactory factory;
  // No provider: a cached NullLogger, nothing written.
  auto silent = factory.CreateLogger("x");
  EXPECT_NE(dynamic_cast<NullLogger*>(silent.get()), nullptr);
  EXPECT_EQ(factory.CreateLogger("x"), silent);

  auto provider = std::make_shared<ConsoleLoggerProvider>(LogLevel::Debug, false, console);
  factory.AddProvider(provider);
  // Adding a provider empties the cache, so the same category now yields a new, writing logger.
  auto first = factory.CreateLogger("x");
  EXPECT_NE(first, silent);
  EXPECT_EQ(factory.CreateLogger("x"), first);
  // An empty category is treated as "Default" and shares its cache entry.
  EXPECT_EQ(factory.CreateLogger(""), factory.CreateLogger("Default"));

  // The same provider twice: loggers built afterwards write every line twice, older ones once.
  factory.AddProvider(provider);
  // Two provider entries make the factory hand out a CompositeLogger that writes through each of
  // them.
  auto twice = factory.CreateLogger("x");
  EXPECT_NE(dynamic_cast<CompositeLogger*>(twice.get()), nullptr);
  twice->LogInformation("a");
  first->LogInformation("b");
  silent->LogInformation("c");
  const auto lines = console->Texts();
  // Three lines: "a" twice through the composite, "b" once, and nothing from the NullLogger.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[x] a"), std::string::npos);
  EXPECT_NE(lines[1].find("[x] a"), std::string::npos);
  EXPECT_NE(lines[2].find("[x] b"), std::string::npos);

  factory.CreateLogger("")->LogInformation("d");
  EXPECT_NE(console->Texts().back().find("[Default] d"), std::string::npos);
}

TEST_F(LoggingTest, DisposeIsFinalButOldLoggersKeepWriting) {
  LoggerFactory factory;
  factory.AddProvider(std::make_shared<ConsoleLoggerProvider>(LogLevel::Debug, false, console));
  auto before = factory.CreateLogger("kept");
  factory.Dispose();
  EXPECT_THROW(factory.CreateLogger("kept"), ObjectDisposedError);
  // Disposal is checked before the null argument, so this throws ObjectDisposedError, not
  // ArgumentNullError.
  EXPECT_THROW(factory.AddProvider(nullptr), ObjectDisposedError);  // disposed is tested first
  // A second Dispose does nothing.
  EXPECT_NO_THROW(factory.Dispose());
  before->LogInformation("still here");
  EXPECT_TRUE(console->Contains("[kept] still here"));

  LoggerFactory live;
  EXPECT_THROW(live.AddProvider(nullptr), ArgumentNullError);
  EXPECT_THROW(LoggingConfiguration().AddProvider(nullptr), ArgumentNullError);
  EXPECT_THROW(Logger<DebugPort>(nullptr), ArgumentNullError);
}

TEST_F(LoggingTest, ProviderReusesItsLoggerPerCategory) {
  ConsoleLoggerProvider provider(LogLevel::Information, true, console);
  auto a = provider.CreateLogger("A");
  EXPECT_EQ(provider.CreateLogger("A"), a);
  EXPECT_NE(provider.CreateLogger("a"), a);  // case-sensitive
  provider.Dispose();
  // Dispose empties the provider's per-category cache, yet the logger it handed out earlier still
  // writes.
  EXPECT_NE(provider.CreateLogger("A"), a);
  a->LogInformation("after dispose");
  EXPECT_TRUE(console->Contains("after dispose"));
}

TEST_F(LoggingTest, ManagerInstallsDefaultAndNamesLoggersAfterTheirClass) {
  {
    // The capture installs its own factory at Information for this block, which is why the Debug
    // line below is missing.
    ScopedLogCapture capture(LogLevel::Information);
    auto logger = LogManager::GetLogger<DebugPort>();
    logger->LogInformation("up");
    LogManager::GetLogger<inner::Wrapper<int>>()->LogWarning("w");
    logger->LogDebug("below the level");
    const auto lines = capture.Console().Texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("INFO  [DebugPort] up"), std::string::npos);
    EXPECT_NE(lines[1].find("[Wrapper] w"), std::string::npos);
  }
  // With nothing installed, reading the factory creates the default, and a write replaces it
  // after disposing it.
  auto made = LogManager::Factory();
  EXPECT_EQ(LogManager::Factory(), made);
  auto replacement = std::make_shared<LoggerFactory>();
  LogManager::SetFactory(replacement);
  // SetFactory disposes the factory it replaces.
  EXPECT_THROW(made->CreateLogger("x"), ObjectDisposedError);
  EXPECT_EQ(LogManager::Factory(), replacement);
  // Null uninstalls the factory, so the next read builds a fresh default; the second null leaves
  // nothing installed.
  LogManager::SetFactory(nullptr);
  EXPECT_NE(LogManager::Factory(), replacement);
  LogManager::SetFactory(nullptr);
}

TEST_F(LoggingTest, ConcurrentFirstRequestsShareOneLogger) {
  LoggerFactory factory;
  factory.AddProvider(std::make_shared<ConsoleLoggerProvider>(LogLevel::Debug, false, console));
  std::vector<std::shared_ptr<ILogger>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Eight threads race on the first request for one category.
    threads.emplace_back([&, i] {
      got[i] = factory.CreateLogger("shared");
      got[i]->LogInformation("line " + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& logger : got) EXPECT_EQ(logger, got[0]);
  // One shared logger means each thread's line appears exactly once: 8 lines.
  EXPECT_EQ(console->Texts().size(), got.size());
}

}  // namespace
}  // namespace ostrella
