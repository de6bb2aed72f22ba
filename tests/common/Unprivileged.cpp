/*
 * Runs a test body in a forked child that, when the tests run as root, drops its groups and
 * becomes user and group 65534, and passes the body's text back through a pipe. The child arms an
 * alarm first, so a hang ends it with SIGALRM. The parent reads to end of file, waits for the
 * child, and turns its exit status into the text, none, or an exception. UnprivilegedFolder
 * prepares a folder that user can write, and StateOf and EntriesIn record file state to compare
 * before and after a save.
 */
#include "tests/common/Unprivileged.h"

#ifndef _WIN32
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace ostrella::test {
namespace {

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;
// The child's exit code when it could not give up root's rights.
constexpr int kCannotDropRights = 3;

void WriteAll(int descriptor, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = write(descriptor, text.data() + written, text.size() - written);
    // write may take fewer bytes than asked, hence the loop; on an error it stops and the parent
    // receives a shortened text.
    if (count <= 0) return;
    written += static_cast<size_t>(count);
  }
}

// Ends the child once kChildTimeLimit has passed, whatever the parent's threads did with
// SIGALRM: a child that hangs on a lock must not hold up the run.
void BoundChild() {
  // A forked child keeps the forking thread's signal mask and an ignored disposition, so both are
  // reset before arming, letting SIGALRM's default action end the child.
  signal(SIGALRM, SIG_DFL);
  sigset_t alarm_signal;
  sigemptyset(&alarm_signal);
  sigaddset(&alarm_signal, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm_signal, nullptr);
  alarm(static_cast<unsigned>(kChildTimeLimit.count()));
}

[[noreturn]] void RunChild(int output, const std::function<std::string()>& body) {
  BoundChild();
  // setgroups and setgid need root's rights, so they come before setuid, which gives them up;
  // without root the whole check is skipped.
  if (RunsAsRoot() && (setgroups(0, nullptr) != 0 || setgid(kGroup) != 0 || setuid(kUser) != 0)) {
    _exit(kCannotDropRights);
  }
  std::string result;
  try {
    result = body();
  } catch (const std::exception& e) {
    // A std::exception becomes ordinary result text, which the parent returns like any other.
    result = std::string("uncaught: ") + e.what();
  }
  WriteAll(output, result);
  close(output);
  // No exit handlers, no flushing of the parent's buffers a second time.
  _exit(0);
}

}  // namespace

bool RunsAsRoot() { return geteuid() == 0; }

std::optional<std::string> AsUnprivilegedUser(const std::function<std::string()>& body) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const pid_t child = fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    close(pipe_ends[0]);
    RunChild(pipe_ends[1], body);
  }
  // The parent must close its write end, or read would never see end of file while that end stays
  // open.
  close(pipe_ends[1]);
  std::string result;
  char buffer[4096];
  // Ends at end of file; an interrupted read is retried, and any other error stops reading and
  // keeps what arrived.
  for (ssize_t count; (count = read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    result.append(buffer, static_cast<size_t>(count));
  }
  close(pipe_ends[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit code for failed rights is checked first; then a SIGALRM death is a time-out, any
  // other signal a failure, and a non-zero exit a failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotDropRights) return std::nullopt;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    throw std::runtime_error("the unprivileged child did not end within " +
                             std::to_string(kChildTimeLimit.count()) +
                             " s and was stopped (a lock held by another thread at the fork?)");
  }
  if (WIFSIGNALED(status)) {
    throw std::runtime_error("the unprivileged child was ended by signal " +
                             std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                             ")");
  }
  if (WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the unprivileged child exited with code " +
                             std::to_string(WEXITSTATUS(status)));
  }
  return result;
}

// dir_ is declared before path_, so it already exists when path_ is built from it.
UnprivilegedFolder::UnprivilegedFolder() : path_(dir_.Path() / "user") {
  namespace fs = std::filesystem;
  // The way down to the folder must be open to that user too.
  fs::permissions(dir_.Path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directory(path_);
  // Mode 755: the owner can write, and others can list and enter it.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  GiveToUser(path_);
}

void UnprivilegedFolder::GiveToUser(const std::filesystem::path& path) {
  // Without root the folder is already owned by the tests' own user, the one the child keeps.
  if (!RunsAsRoot()) return;
  // lchown changes a symbolic link itself, not the file it points to.
  if (lchown(path.c_str(), kUser, kGroup) != 0) {
    throw std::system_error(errno, std::generic_category(), "chown " + path.string());
  }
}

FileState StateOf(const std::filesystem::path& path) {
  struct stat status {};
  // stat follows links, so the state is that of the target.
  if (stat(path.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  }
  std::ifstream file(path, std::ios::binary);
  return {{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()},
          status.st_ino,
          status.st_uid,
          status.st_mode};
}

// The mode is printed in octal, for example 100644 for a regular rw-r--r-- file, and the stream
// goes back to decimal.
void PrintTo(const FileState& state, std::ostream* out) {
  *out << '"' << state.bytes << "\", inode " << state.inode << ", owner " << state.owner
       << ", mode " << std::oct << state.mode << std::dec;
}

size_t EntriesIn(const std::filesystem::path& folder) {
  // Counts entries other than "." and ".."; a missing folder throws.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                           std::filesystem::directory_iterator()));
}

}  // namespace ostrella::test
#endif
