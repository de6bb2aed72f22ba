#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// libzip's handle type, kept out of this header.
struct zip;

namespace ostrella {

class PlainZipArchive;

// How an archive is read: an archive in the plain form by our own reader, which gives what
// libzip gives at a fraction of the cost, and everything else by libzip; or everything by
// libzip, which the tests compare the first with.
enum class ZipReading { PlainFirst, LibzipOnly };

// A ZIP archive opened for reading. Opening reads only the central directory; an entry is
// inflated into memory only when asked for, never to disk.
class ZipArchive {
 public:
  static constexpr uint64_t kNoInflateLimit = std::numeric_limits<uint64_t>::max();

  // Fails when the file is missing or is not a readable ZIP archive. `max_inflated_bytes`
  // bounds what all reads of entries together may inflate.
  explicit ZipArchive(const std::filesystem::path& path,
                      uint64_t max_inflated_bytes = kNoInflateLimit,
                      ZipReading reading = ZipReading::PlainFirst);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  size_t EntryCount() const { return entry_count_; }
  // The entry's stored path; empty for an index the archive cannot name.
  std::string EntryPath(size_t index) const;
  // The part of the stored path after its last separator: "/" for entries made on a Unix
  // host, any of "\", "/" and ":" for all others.
  std::string EntryFileName(size_t index) const;
  // The whole entry, inflated and checked against its CRC. Fails for an entry larger than
  // `max_bytes`, or one that would take the archive's reads past their total limit, before
  // anything is inflated, so an archive bomb costs nothing. Every read counts, repeats too.
  std::vector<uint8_t> ReadEntry(size_t index, uint64_t max_bytes) const;
  // What all reads so far have inflated.
  uint64_t InflatedBytes() const { return inflated_bytes_; }

 private:
  // libzip's handle, opened at construction or, for a plain archive, when an entry needs it.
  zip* Libzip() const;

  std::filesystem::path path_;
  std::unique_ptr<PlainZipArchive> plain_;
  mutable zip* archive_ = nullptr;
  size_t entry_count_ = 0;
  uint64_t max_inflated_bytes_;
  mutable uint64_t inflated_bytes_ = 0;
};

}  // namespace ostrella
