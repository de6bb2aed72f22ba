/*
 * Reads ZIP entries into memory through the plain reader when it accepts the archive, and through
 * libzip otherwise. libzip also takes any entry the plain reader declines to inflate. The entry
 * count, paths and file names come from whichever reader opened the archive. ReadEntry checks each
 * entry's stated size against a per-call limit and a running per-archive total before inflating.
 * The total and the lazily opened libzip handle are mutable, so const reads can update them.
 */
#include "core/Targets/Packs/ZipArchive.h"

#include <zip.h>

#include <memory>
#include <optional>
#include <string_view>

#include "core/Targets/Packs/PlainZipArchive.h"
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

ZipArchive::ZipArchive(const std::filesystem::path& path, uint64_t max_inflated_bytes,
                       ZipReading reading)
    : path_(path), max_inflated_bytes_(max_inflated_bytes) {
  if (reading == ZipReading::PlainFirst) {
    if (std::optional<PlainZipArchive> plain = PlainZipArchive::Open(path)) {
      plain_ = std::make_unique<PlainZipArchive>(std::move(*plain));
      entry_count_ = plain_->EntryCount();
      return;
    }
  }
  // Reached for LibzipOnly or when the plain reader declines. Libzip() opens the archive here, so
  // an unreadable file throws IoError from the constructor, and a negative libzip count becomes
  // zero entries.
  const zip_int64_t count = zip_get_num_entries(Libzip(), 0);
  entry_count_ = count > 0 ? static_cast<size_t>(count) : 0;
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

zip* ZipArchive::Libzip() const {
  // Opened on first use and kept until destruction; a failed open leaves the handle null, so the
  // next call tries again.
  if (archive_ == nullptr) {
    int error_code = 0;
    // libzip takes UTF-8 names on every platform.
    archive_ = zip_open(PathToUtf8(path_).c_str(), ZIP_RDONLY, &error_code);
    if (archive_ == nullptr) {
      throw IoError("cannot open archive " + PathToUtf8(path_.filename()) + ": " +
                    ZipErrorText(error_code));
    }
  }
  return archive_;
}

std::string ZipArchive::EntryPath(size_t index) const {
  if (index >= entry_count_) return {};
  if (plain_) return std::string(plain_->EntryPath(index));
  const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_GUESS);
  return name != nullptr ? name : std::string();
}

std::string ZipArchive::EntryFileName(size_t index) const {
  if (index >= entry_count_) return {};
  // Looked at for every entry of every pack at start-up: the plain reader's path is not copied.
  std::string libzip_path;
  std::string_view path;
  zip_uint8_t host = ZIP_OPSYS_DEFAULT;
  if (plain_) {
    path = plain_->EntryPath(index);
    host = plain_->EntryHost(index);
  } else {
    libzip_path = EntryPath(index);
    path = libzip_path;
    zip_uint32_t attributes = 0;
    // A host that libzip cannot report is taken as DOS, so all three separators count.
    if (zip_file_get_external_attributes(archive_, index, 0, &host, &attributes) != 0) {
      host = ZIP_OPSYS_DOS;
    }
  }
  // For example, "dir\sub/file.bin" from a DOS host gives "file.bin", while "a\b" from a Unix host
  // comes back whole.
  const char* separators = host == ZIP_OPSYS_UNIX ? "/" : "\\/:";
  const size_t last = path.find_last_of(separators);
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

std::vector<uint8_t> ZipArchive::ReadEntry(size_t index, uint64_t max_bytes) const {
  const std::string name = EntryPath(index);
  if (index >= entry_count_) throw IoError("cannot read archive entry " + name);
  uint64_t size = 0;
  if (plain_) {
    size = plain_->EntrySize(index);
  } else {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
      throw IoError("cannot read archive entry " + name);
    }
    size = stat.size;
  }
  if (size > max_bytes) {
    throw IoError("archive entry " + name + " is too large (" + std::to_string(size) + " bytes)");
  }
  // This subtraction cannot wrap, because inflated_bytes_ grows only by sizes that passed this
  // test and so never exceeds the limit. With a limit of 100, 70 already inflated and a 40-byte
  // entry, 40 > 30 throws.
  if (size > max_inflated_bytes_ - inflated_bytes_) {
    throw IoError("archive entry " + name +
                  " would take the bytes inflated from this archive past " +
                  ByteCountText(max_inflated_bytes_));
  }
  // Counted before inflating: the size is checked against what the entry really gives below.
  inflated_bytes_ += size;
  // An empty result from the plain reader falls through to libzip, which Libzip() opens on demand
  // for a plain archive.
  if (plain_) {
    if (std::optional<std::vector<uint8_t>> bytes = plain_->ReadEntry(index)) {
      return std::move(*bytes);
    }
  }
  // What the plain reading declines, libzip reads, and reports as it always has.
  zip* const archive = Libzip();
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) {
    throw IoError("cannot read archive entry " + name + ": " + zip_strerror(archive));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t filled = 0;
  while (filled < bytes.size()) {
    const zip_int64_t read = zip_fread(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (read < 0) {
      throw IoError("cannot read archive entry " + name + ": " + zip_file_strerror(file.get()));
    }
    // A zero-byte read before the buffer is full means the entry holds less than its stated size.
    if (read == 0) throw IoError("archive entry " + name + " is truncated");
    filled += static_cast<size_t>(read);
  }
  // libzip checks the CRC only once the end of the entry has been read.
  uint8_t extra = 0;
  // Asking for one more byte drives libzip to the entry's end, where a CRC mismatch shows as an
  // error and any extra byte as excess length.
  const zip_int64_t tail = zip_fread(file.get(), &extra, 1);
  if (tail != 0) {
    throw IoError("cannot read archive entry " + name + ": " +
                  (tail < 0 ? std::string(zip_file_strerror(file.get())) : "longer than stated"));
  }
  return bytes;
}

}  // namespace ostrella
