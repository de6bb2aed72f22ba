#include "core/Targets/Packs/ZipArchive.h"

#include <zip.h>

#include <memory>

#include "core/Utils/Exceptions.h"
#include "core/Utils/PathUtils.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {
namespace {

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

ZipArchive::ZipArchive(const std::filesystem::path& path, uint64_t max_inflated_bytes)
    : max_inflated_bytes_(max_inflated_bytes) {
  int error_code = 0;
  // libzip takes UTF-8 names on every platform.
  archive_ = zip_open(PathToUtf8(path).c_str(), ZIP_RDONLY, &error_code);
  if (archive_ == nullptr) {
    throw IoError("cannot open archive " + PathToUtf8(path.filename()) + ": " +
                  ZipErrorText(error_code));
  }
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  entry_count_ = count > 0 ? static_cast<size_t>(count) : 0;
}

ZipArchive::~ZipArchive() { zip_discard(archive_); }

std::string ZipArchive::EntryPath(size_t index) const {
  if (index >= entry_count_) return {};
  const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_GUESS);
  return name != nullptr ? name : std::string();
}

std::string ZipArchive::EntryFileName(size_t index) const {
  const std::string path = EntryPath(index);
  zip_uint8_t host = ZIP_OPSYS_DEFAULT;
  zip_uint32_t attributes = 0;
  if (index >= entry_count_ ||
      zip_file_get_external_attributes(archive_, index, 0, &host, &attributes) != 0) {
    host = ZIP_OPSYS_DOS;
  }
  const char* separators = host == ZIP_OPSYS_UNIX ? "/" : "\\/:";
  const size_t last = path.find_last_of(separators);
  return last == std::string::npos ? path : path.substr(last + 1);
}

std::vector<uint8_t> ZipArchive::ReadEntry(size_t index, uint64_t max_bytes) const {
  const std::string name = EntryPath(index);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (index >= entry_count_ || zip_stat_index(archive_, index, 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    throw IoError("cannot read archive entry " + name);
  }
  if (stat.size > max_bytes) {
    throw IoError("archive entry " + name + " is too large (" + std::to_string(stat.size) +
                  " bytes)");
  }
  if (stat.size > max_inflated_bytes_ - inflated_bytes_) {
    throw IoError("archive entry " + name +
                  " would take the bytes inflated from this archive past " +
                  ByteCountText(max_inflated_bytes_));
  }
  // Counted before inflating: the size is checked against what the entry really gives below.
  inflated_bytes_ += stat.size;
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_, index, 0));
  if (!file) {
    throw IoError("cannot read archive entry " + name + ": " + zip_strerror(archive_));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(stat.size));
  size_t filled = 0;
  while (filled < bytes.size()) {
    const zip_int64_t read = zip_fread(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (read < 0) {
      throw IoError("cannot read archive entry " + name + ": " + zip_file_strerror(file.get()));
    }
    if (read == 0) throw IoError("archive entry " + name + " is truncated");
    filled += static_cast<size_t>(read);
  }
  // libzip checks the CRC only once the end of the entry has been read.
  uint8_t extra = 0;
  const zip_int64_t tail = zip_fread(file.get(), &extra, 1);
  if (tail != 0) {
    throw IoError("cannot read archive entry " + name + ": " +
                  (tail < 0 ? std::string(zip_file_strerror(file.get())) : "longer than stated"));
  }
  return bytes;
}

}  // namespace ostrella
