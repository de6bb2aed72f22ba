#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrella {

// A ZIP archive in its plain form, read without libzip: one disk, no ZIP64 records, one end
// record that closes the file and a central directory right before it, ASCII entry names, no
// extra field that changes a name or a size. Packs are made that way, and reading their
// directory here costs a fraction of what libzip's general reading does, which matters at every
// start-up, where every pack of the folder is opened twice. Whatever this reader cannot vouch
// for, it declines, and the caller reads the archive the general way instead: an archive it
// does open lists exactly the entries, and an entry it does read gives exactly the bytes, that
// libzip gives.
class PlainZipArchive {
 public:
  // None when the file cannot be read or the archive is not in the plain form.
  static std::optional<PlainZipArchive> Open(const std::filesystem::path& path);

  size_t EntryCount() const { return entries_.size(); }
  // For an index below EntryCount: the stored path, the system that made the entry (the high
  // byte of "version made by") and the inflated size.
  std::string_view EntryPath(size_t index) const {
    return {reinterpret_cast<const char*>(names_.get()) + entries_[index].name_at,
            entries_[index].name_length};
  }
  uint8_t EntryHost(size_t index) const { return entries_[index].host; }
  uint64_t EntrySize(size_t index) const { return entries_[index].size; }

  // The entry inflated and checked against its size and CRC; none for anything else (another
  // compression method, encryption, damaged data), which the general reading then reports. The
  // caller bounds EntrySize first: the entry is inflated into memory whole.
  std::optional<std::vector<uint8_t>> ReadEntry(size_t index);

 private:
  struct Entry {
    size_t name_at = 0;  // in names_
    size_t name_length = 0;
    uint8_t host = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;
    uint64_t local_header = 0;
  };

  PlainZipArchive(std::ifstream file, uint64_t directory_offset, std::unique_ptr<uint8_t[]> names,
                  std::vector<Entry> entries);

  bool ReadAt(uint64_t offset, void* bytes, size_t count);
  std::optional<std::vector<uint8_t>> Inflate(const Entry& entry, uint64_t data_offset);
  std::optional<std::vector<uint8_t>> Copy(const Entry& entry, uint64_t data_offset);

  std::ifstream file_;
  uint64_t directory_offset_ = 0;
  // The bytes read from the end of the file that hold the central directory: the entries' names
  // are read from it rather than copied out one by one.
  std::unique_ptr<uint8_t[]> names_;
  std::vector<Entry> entries_;
};

}  // namespace ostrella
