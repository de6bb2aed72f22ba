#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace ostrella {

// Replaces a file's contents so that a failure never leaves the user's previous file
// half-written: the bytes go to a temporary file beside the target, which is then renamed over
// it (rename replaces an existing target on every platform we build for). No state.
class AtomicFile {
 public:
  // Creates or replaces `path` with `contents`. On failure the target is as it was, the
  // temporary file is gone, and an IoError names the path and the system's reason.
  static void WriteAll(const std::filesystem::path& path, std::span<const uint8_t> contents);
};

}  // namespace ostrella
