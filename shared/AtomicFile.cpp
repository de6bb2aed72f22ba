#include "shared/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "core/Utils/TextUtils.h"
#include "shared/FileErrors.h"

namespace ostrella {

namespace {

// A name beside the target that no other writer picks, so two saves never share one.
std::filesystem::path TemporaryPathBeside(const std::filesystem::path& target) {
  std::random_device random;
  const uint64_t tag = (static_cast<uint64_t>(random()) << 32) | random();
  std::filesystem::path temporary = target;
  temporary += "." + HexUpper(tag, 16) + ".tmp";
  return temporary;
}

// Removes the temporary file unless the rename has taken it over.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) {
      std::error_code ignored;  // the original failure is what the caller needs to see
      std::filesystem::remove(path_, ignored);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

FileHandle OpenForWriting(const std::filesystem::path& path) {
#ifdef _WIN32
  return FileHandle(_wfopen(path.c_str(), L"wb"));
#else
  return FileHandle(std::fopen(path.c_str(), "wb"));
#endif
}

// Forces what was written onto the disk. Without it the rename could reach the disk before the
// data does, and a power loss would leave an empty or half-written file in the target's place.
bool SyncToDisk(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

// The file that `path` names once symbolic links are followed. Saving through a link means
// saving the file it points to; renaming over the link would turn it into a plain file and
// leave its target as it was. Links in the folders above need no following: the rename beside
// the final file goes through them.
std::filesystem::path FollowLinks(const std::filesystem::path& path) {
  // As many links as the system itself follows before it reports a loop (Linux: 40).
  constexpr int kMaxLinks = 40;
  std::filesystem::path current = path;
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, error))) {
      return current;  // a missing file is created, a failure is reported by the write itself
    }
    const std::filesystem::path holds = std::filesystem::read_symlink(current, error);
    if (error) throw FileError("Cannot follow link", path, error);
    current = holds.is_absolute() ? holds : current.parent_path() / holds;
  }
  throw FileError("Cannot replace file", path,
                  std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// Fails when `target` exists and the user could not open it for writing. The rename needs only
// the folder's permission, so without this a read-only file, or another user's file in the
// user's folder, would be replaced all the same. Opening the file itself is the one check that
// honours modes, ownership, ACLs and read-only mounts alike; it truncates nothing, and the
// non-blocking open keeps a FIFO without a reader from hanging the save.
void RequireWritable(const std::filesystem::path& target, const std::filesystem::path& path) {
#ifdef _WIN32
  const int descriptor = _wopen(target.c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (descriptor >= 0) {
    _close(descriptor);
    return;
  }
#else
  const int descriptor = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (descriptor >= 0) {
    close(descriptor);
    return;
  }
#endif
  if (errno != ENOENT) throw FileError("Cannot write file", path, errno);
}

// What the replaced file's permissions become on its successor. The special bits stay behind:
// a set-user-ID bit, for one, must not carry over to contents it was never granted to.
std::optional<std::filesystem::perms> PermissionsToKeep(const std::filesystem::path& target) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(target, error);
  if (error || !std::filesystem::is_regular_file(status)) return std::nullopt;
  return status.permissions() & std::filesystem::perms::all;
}

}  // namespace

void AtomicFile::RequireReplaceable(const std::filesystem::path& path) {
  RequireWritable(FollowLinks(path), path);
}

void AtomicFile::WriteAll(const std::filesystem::path& path, std::span<const uint8_t> contents) {
  WriteStreamed(path, [contents](const Sink& sink) { sink(contents); });
}

void AtomicFile::WriteStreamed(const std::filesystem::path& path,
                               const std::function<void(const Sink& sink)>& produce) {
  const std::filesystem::path target = FollowLinks(path);
  RequireWritable(target, path);
  const std::optional<std::filesystem::perms> permissions = PermissionsToKeep(target);
  TemporaryFile temporary(TemporaryPathBeside(target));
  {
    errno = 0;
    FileHandle out = OpenForWriting(temporary.Path());
    if (!out) throw FileError("Cannot create file", path, errno);
    const Sink sink = [&out, &path](std::span<const uint8_t> piece) {
      if (piece.empty()) return;
      if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) {
        throw FileError("Cannot write file", path, errno);
      }
    };
    produce(sink);
    if (permissions) {
      // Before the sync, so that the permissions reach the disk with the contents.
      std::error_code error;
      std::filesystem::permissions(temporary.Path(), *permissions,
                                   std::filesystem::perm_options::replace, error);
      if (error) throw FileError("Cannot keep the permissions of file", path, error);
    }
    errno = 0;
    if (!SyncToDisk(out.get())) throw FileError("Cannot write file", path, errno);
    if (std::fclose(out.release()) != 0) throw FileError("Cannot write file", path, errno);
  }
  std::error_code error;
  std::filesystem::rename(temporary.Path(), target, error);
  if (error) throw FileError("Cannot replace file", path, error);
  temporary.Release();
}

}  // namespace ostrella
