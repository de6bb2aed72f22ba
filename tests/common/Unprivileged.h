#pragma once

#ifndef _WIN32
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "tests/common/TestData.h"

namespace ostrella::test {

// Whether this process runs as root, which passes every check of file rights.
bool RunsAsRoot();

// How long the child of AsUnprivilegedUser may run before it is stopped, in real time: its
// body saves a small file, so only a child that hangs comes near it.
inline constexpr std::chrono::seconds kChildTimeLimit{30};

// Runs `body` in a forked child as a user whom the file system holds to its rights: user and
// group 65534 ("nobody") without supplementary groups when the tests run as root, else the
// tests' own user. Gives what `body` returned (an exception it raised as "uncaught: " and its
// text), or none when root's rights could not be given up here. The test process may have
// other threads, and a lock one of them held at the fork stays held in the child: keep `body`
// to the call under test. A child that does not end by itself within kChildTimeLimit, or ends
// in any other way than returning, is a failure: this throws a text saying so.
std::optional<std::string> AsUnprivilegedUser(const std::function<std::string()>& body);

// A fresh folder that the user of AsUnprivilegedUser owns and may write.
class UnprivilegedFolder {
 public:
  UnprivilegedFolder();
  const std::filesystem::path& Path() const { return path_; }
  // Makes `path` that user's own (it already is unless the tests run as root).
  static void GiveToUser(const std::filesystem::path& path);

 private:
  TempDir dir_;
  std::filesystem::path path_;
};

// What replacing a file would change: its contents, its inode, its owner or its mode.
struct FileState {
  std::string bytes;
  ino_t inode = 0;
  uid_t owner = 0;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};
FileState StateOf(const std::filesystem::path& path);
void PrintTo(const FileState& state, std::ostream* out);

// How many entries a folder holds (a temporary file left behind is one more).
size_t EntriesIn(const std::filesystem::path& folder);

}  // namespace ostrella::test
#endif
