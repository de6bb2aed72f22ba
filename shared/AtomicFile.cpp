#include "shared/AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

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

}  // namespace

void AtomicFile::WriteAll(const std::filesystem::path& path, std::span<const uint8_t> contents) {
  WriteStreamed(path, [contents](const Sink& sink) { sink(contents); });
}

void AtomicFile::WriteStreamed(const std::filesystem::path& path,
                               const std::function<void(const Sink& sink)>& produce) {
  TemporaryFile temporary(TemporaryPathBeside(path));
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
    errno = 0;
    if (!SyncToDisk(out.get())) throw FileError("Cannot write file", path, errno);
    if (std::fclose(out.release()) != 0) throw FileError("Cannot write file", path, errno);
  }
  std::error_code error;
  std::filesystem::rename(temporary.Path(), path, error);
  if (error) throw FileError("Cannot replace file", path, error);
  temporary.Release();
}

}  // namespace ostrella
