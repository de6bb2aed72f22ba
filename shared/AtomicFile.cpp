#include "shared/AtomicFile.h"

#include <cerrno>
#include <fstream>
#include <random>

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

}  // namespace

void AtomicFile::WriteAll(const std::filesystem::path& path, std::span<const uint8_t> contents) {
  WriteStreamed(path, [contents](const Sink& sink) { sink(contents); });
}

void AtomicFile::WriteStreamed(const std::filesystem::path& path,
                               const std::function<void(const Sink& sink)>& produce) {
  TemporaryFile temporary(TemporaryPathBeside(path));
  {
    errno = 0;
    std::ofstream out(temporary.Path(), std::ios::binary | std::ios::trunc);
    if (!out) throw FileError("Cannot create file", path, errno);
    const Sink sink = [&out, &path](std::span<const uint8_t> piece) {
      out.write(reinterpret_cast<const char*>(piece.data()),
                static_cast<std::streamsize>(piece.size()));
      if (!out) throw FileError("Cannot write file", path, errno);
    };
    produce(sink);
    out.close();
    if (!out) throw FileError("Cannot write file", path, errno);
  }
  std::error_code error;
  std::filesystem::rename(temporary.Path(), path, error);
  if (error) throw FileError("Cannot replace file", path, error);
  temporary.Release();
}

}  // namespace ostrella
