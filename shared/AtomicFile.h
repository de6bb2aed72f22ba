#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace ostrella {

// Replaces a file's contents so that a failure never leaves the user's previous file
// half-written: the bytes go to a temporary file beside the target, which is then renamed over
// it (rename replaces an existing target on every platform we build for). Only a file that the
// user could open for writing is replaced: a read-only file, or another user's, fails the save
// with the file system's error and stays as it is. A path that is a symbolic link names the
// file the link points to: that file is replaced, in its own folder, and the link stays. The
// replaced file's permissions (not its special bits) carry over to the new one. No state.
class AtomicFile {
 public:
  // Creates or replaces `path` with `contents`. On failure the target is as it was, the
  // temporary file is gone, and an IoError names the path and the system's reason.
  static void WriteAll(const std::filesystem::path& path, std::span<const uint8_t> contents);

  // Fails, as WriteAll would before it touches anything, when `path` names an existing file
  // that the user could not open for writing; changes nothing either way.
  static void RequireReplaceable(const std::filesystem::path& path);

  // Receives the contents piece by piece, in order.
  using Sink = std::function<void(std::span<const uint8_t> piece)>;
  // The same for contents made while they are written: `produce` hands every piece to the
  // sink it is given, so that large contents never need to be held in memory at once. A
  // failure raised by `produce` leaves the target as it was, like a failed write.
  static void WriteStreamed(const std::filesystem::path& path,
                            const std::function<void(const Sink& sink)>& produce);
};

}  // namespace ostrella
