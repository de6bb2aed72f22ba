/*
 * Gives the fuzz entry points a silent console and log, a scratch folder of their own, file
 * writing, and a way to report a broken property as a crash. InstallQuietConsole runs its setup
 * once through a function-local static. ScratchFolder makes the folder on its first call, and the
 * static Scratch removes it with its contents when the process exits. A failed write in WriteFile
 * is itself reported through Finding.
 */
#include "fuzz/FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "core/Logging/ConsoleLoggerProvider.h"
#include "core/Logging/ConsoleSink.h"
#include "core/Logging/LogManager.h"
#include "core/Logging/LoggingConfiguration.h"

namespace ostrella::fuzzing {
namespace {

class DiscardingConsole final : public ConsoleSink {
 public:
  void WriteLine(std::string_view, std::optional<ConsoleColor>) override {}
};

class Scratch {
 public:
  // The folder name carries the process id, so fuzzing processes running side by side on one
  // machine get separate folders.
  Scratch()
      : path_(std::filesystem::temp_directory_path() /
              ("ostrella-fuzz-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal during exit from throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

void InstallQuietConsole() {
  // Static initialisation runs the lambda once, also when first calls come at the same time.
  static const bool installed = [] {
    auto sink = std::make_shared<DiscardingConsole>();
    SetPlainConsole(sink);
    auto configuration =
        LoggingConfigurationBuilder()
            .SetMinimumLevel(LogLevel::Debug)
            .AddProvider(std::make_shared<ConsoleLoggerProvider>(LogLevel::Debug, false, sink))
            .Build();
    LogManager::SetFactory(LogManager::CreateFactory(*configuration));
    return true;
  }();
  (void)installed;
}

std::filesystem::path ScratchFolder() {
  static const Scratch scratch;
  return scratch.Path();
}

void WriteFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  // The stream is checked after close, so a failure to flush the buffered bytes counts as well as
  // a failed open or write.
  if (!out) Finding("cannot write the scratch file " + path.string());
}

void Finding(std::string_view what) {
  // The precision argument bounds the output because a string_view need not end in a null
  // character.
  std::fprintf(stderr, "FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace ostrella::fuzzing
