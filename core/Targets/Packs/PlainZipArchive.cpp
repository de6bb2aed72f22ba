/*
 * Opens a ZIP archive whose layout is the simple single-disk form and reads its entries with zlib.
 * Open reads up to kEndSearchBytes from the file's end and requires exactly one end record, whose
 * comment reaches the last byte and whose central directory ends exactly where the record starts.
 * It then walks that directory and keeps the buffer holding it, so entry names stay views into it.
 * ReadEntry re-reads an entry's local header, checks that its data lies before the directory,
 * copies or inflates it, and compares the CRC-32. Every failed check returns none, which sends the
 * caller to the general reader.
 */
#include "core/Targets/Packs/PlainZipArchive.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "core/Utils/CommonUtils.h"

namespace ostrella {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndBytes = 22;
constexpr size_t kZip64LocatorBytes = 20;
constexpr size_t kDirectoryHeaderBytes = 46;
constexpr size_t kLocalHeaderBytes = 30;
// libzip looks for the end record in the last 64 KiB and a little more (the longest comment, the
// record and a ZIP64 locator); looking a little further sees every candidate libzip sees.
constexpr size_t kEndSearchBytes = 65536 + kEndBytes + kZip64LocatorBytes + 64;
constexpr uint16_t kNoMore16 = 0xFFFF;  // a field whose value lies in a ZIP64 record
constexpr uint32_t kNoMore32 = 0xFFFFFFFF;
// Extra fields that change what the directory says: sizes and offsets (ZIP64) and a name in
// UTF-8 that libzip puts in place of the stored one.
constexpr uint16_t kZip64Extra = 0x0001;
constexpr uint16_t kUnicodePathExtra = 0x7075;
constexpr uint16_t kEncrypted = 0x0001;
constexpr uint16_t kStrongEncryption = 0x0040;
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
// Compressed bytes are read in pieces of at most this size, so the read buffer stays small
// whatever an entry's compressed size is.
constexpr size_t kInflateChunk = 64 * 1024;

using Bytes = std::span<const uint8_t>;

// Every ZIP field is little-endian; these helpers read one at a byte offset.
uint16_t U16(Bytes bytes, size_t offset) { return CommonUtils::U16le(bytes, offset); }
uint32_t U32(Bytes bytes, size_t offset) { return CommonUtils::U32le(bytes, offset); }

// A name libzip gives back byte for byte whatever encoding it guesses: printable ASCII, tabs and
// line breaks. libzip takes any other control character for a sign of code page 437.
bool IsPlainName(std::string_view name) {
  // An empty name is refused too. For example, "a/b.pdsc" passes, but a name holding the byte 0xC3
  // does not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte < 0x80) || c == '\t' || c == '\n' || c == '\r';
  });
}

// Walks records made of a 2-byte id, a 2-byte size and the data. It fails when fewer than 4 bytes
// remain for a header, on either of the two refused ids, or when a size runs past the field. For
// example, with 6 bytes left a size of 2 fits, but a size of 3 fails because 3 > 6 - 4.
bool HasOnlyPlainExtras(Bytes extra) {
  size_t at = 0;
  while (at < extra.size()) {
    if (extra.size() - at < 4) return false;
    const uint16_t id = U16(extra, at);
    const uint16_t size = U16(extra, at + 2);
    if (id == kZip64Extra || id == kUnicodePathExtra || size > extra.size() - at - 4) return false;
    at += 4 + size;
  }
  return true;
}

// Where the one end record of the file starts, inside `tail`, the file's last bytes; none when
// there is no such record or more than one could be it.
std::optional<size_t> FindEndRecord(std::string_view tail) {
  constexpr std::string_view kSignature("PK\x05\x06", 4);
  if (tail.size() < kEndBytes) return std::nullopt;
  // A signature counts only with a whole record after it.
  const std::string_view starts = tail.substr(0, tail.size() - kEndBytes + kSignature.size());
  const size_t found = starts.find(kSignature);
  // A second candidate, for instance one inside a comment, makes the choice ambiguous, so the
  // archive is declined.
  if (found == std::string_view::npos ||
      starts.find(kSignature, found + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return found;
}

// The names come by value, so the sort reorders a copy. Two entries with the same path are
// declined.
bool HasRepeatedName(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

}  // namespace

std::optional<PlainZipArchive> PlainZipArchive::Open(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  // A file shorter than one end record cannot hold an archive.
  if (end < static_cast<std::streamoff>(kEndBytes)) return std::nullopt;
  const auto file_size = static_cast<uint64_t>(end);

  // A 10,000-byte file is read whole; a 1 MiB file only has its last kEndSearchBytes read.
  const auto tail_size = static_cast<size_t>(std::min<uint64_t>(file_size, kEndSearchBytes));
  auto tail = std::make_unique_for_overwrite<uint8_t[]>(tail_size);
  const uint64_t tail_offset = file_size - tail_size;
  file.seekg(static_cast<std::streamoff>(tail_offset));
  if (!file.read(reinterpret_cast<char*>(tail.get()), static_cast<std::streamsize>(tail_size))) {
    return std::nullopt;
  }
  const std::optional<size_t> found =
      FindEndRecord(std::string_view(reinterpret_cast<const char*>(tail.get()), tail_size));
  if (!found) return std::nullopt;
  const Bytes record(tail.get() + *found, kEndBytes);
  const uint16_t disk = U16(record, 4);
  const uint16_t directory_disk = U16(record, 6);
  const uint16_t entries_here = U16(record, 8);
  const uint16_t entry_count = U16(record, 10);
  const uint32_t directory_size = U32(record, 12);
  const uint32_t directory_offset = U32(record, 16);
  const uint16_t comment_length = U16(record, 20);
  const uint64_t end_offset = tail_offset + *found;
  // The record must describe a single disk with matching, nonzero entry counts and no ZIP64
  // placeholder, be followed by nothing but its comment, and have the directory end where it
  // starts. For example, offset 1000 and size 460 require the record at 1460.
  if (disk != 0 || directory_disk != 0 || entries_here != entry_count || entry_count == 0 ||
      entry_count == kNoMore16 || directory_size == kNoMore32 || directory_offset == kNoMore32 ||
      *found + kEndBytes + comment_length != tail_size ||
      uint64_t{directory_offset} + directory_size != end_offset) {
    return std::nullopt;
  }
  // A ZIP64 locator right before the record means the real sizes live elsewhere.
  if (*found >= kZip64LocatorBytes &&
      U32(Bytes(tail.get(), tail_size), *found - kZip64LocatorBytes) == kZip64LocatorSignature) {
    return std::nullopt;
  }

  // The directory lies right before the end record, often inside the bytes already read.
  std::unique_ptr<uint8_t[]> names;
  const uint8_t* directory = nullptr;
  // The directory ends at end_offset, which lies inside the tail. So an offset at or past
  // tail_offset means the whole directory is already in memory, and the tail buffer itself becomes
  // names_.
  if (directory_offset >= tail_offset) {
    names = std::move(tail);
    directory = names.get() + (directory_offset - tail_offset);
  } else {
    names = std::make_unique_for_overwrite<uint8_t[]>(directory_size);
    file.seekg(static_cast<std::streamoff>(directory_offset));
    if (!file.read(reinterpret_cast<char*>(names.get()),
                   static_cast<std::streamsize>(directory_size))) {
      return std::nullopt;
    }
    directory = names.get();
  }
  std::vector<Entry> entries;
  entries.reserve(entry_count);
  std::vector<std::string_view> seen;
  seen.reserve(entry_count);
  size_t at = 0;
  for (size_t i = 0; i < entry_count; ++i) {
    // Because at never exceeds directory_size, these subtractions cannot wrap. Each header and its
    // variable parts are checked to fit before they are read.
    if (directory_size - at < kDirectoryHeaderBytes) return std::nullopt;
    const Bytes header(directory + at, directory_size - at);
    if (U32(header, 0) != kDirectorySignature) return std::nullopt;
    const size_t name_length = U16(header, 28);
    const size_t extra_length = U16(header, 30);
    const size_t comment = U16(header, 32);
    if (directory_size - at - kDirectoryHeaderBytes < name_length + extra_length + comment) {
      return std::nullopt;
    }
    Entry entry;
    // This is the high byte of "version made by", which sits at offsets 4 and 5.
    entry.host = header[5];
    entry.flags = U16(header, 8);
    entry.method = U16(header, 10);
    entry.crc = U32(header, 16);
    entry.compressed_size = U32(header, 20);
    entry.size = U32(header, 24);
    entry.local_header = U32(header, 42);
    const uint16_t start_disk = U16(header, 34);
    const std::string_view name(
        reinterpret_cast<const char*>(header.subspan(kDirectoryHeaderBytes).data()), name_length);
    // Placeholder sizes or offsets would need ZIP64 data, which this reader does not take.
    if (start_disk != 0 || entry.compressed_size == kNoMore32 || entry.size == kNoMore32 ||
        entry.local_header == kNoMore32 || !IsPlainName(name) ||
        !HasOnlyPlainExtras(header.subspan(kDirectoryHeaderBytes + name_length, extra_length))) {
      return std::nullopt;
    }
    seen.push_back(name);
    // The offset is measured from the start of names_, whichever buffer it is, so EntryPath works
    // both when the tail was reused and when the directory was read separately.
    entry.name_at = static_cast<size_t>(header.data() + kDirectoryHeaderBytes - names.get());
    entry.name_length = name_length;
    entries.push_back(std::move(entry));
    at += kDirectoryHeaderBytes + name_length + extra_length + comment;
  }
  // The listed entries must use up the directory exactly, with no bytes left over.
  if (at != directory_size || HasRepeatedName(std::move(seen))) return std::nullopt;
  return PlainZipArchive(std::move(file), directory_offset, std::move(names), std::move(entries));
}

PlainZipArchive::PlainZipArchive(std::ifstream file, uint64_t directory_offset,
                                 std::unique_ptr<uint8_t[]> names, std::vector<Entry> entries)
    : file_(std::move(file)),
      directory_offset_(directory_offset),
      names_(std::move(names)),
      entries_(std::move(entries)) {}

bool PlainZipArchive::ReadAt(uint64_t offset, void* bytes, size_t count) {
  // A previous failed or short read leaves failbit set, and without clearing it the seek and read
  // would fail too.
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(
      file_.read(static_cast<char*>(bytes), static_cast<std::streamsize>(count)));
}

std::optional<std::vector<uint8_t>> PlainZipArchive::ReadEntry(size_t index) {
  if (index >= entries_.size()) return std::nullopt;
  const Entry& entry = entries_[index];
  // Encrypted entries and methods other than stored and deflate are declined, as is a local header
  // that would reach into the directory.
  if ((entry.flags & (kEncrypted | kStrongEncryption)) != 0 ||
      (entry.method != kStored && entry.method != kDeflated) ||
      entry.local_header + kLocalHeaderBytes > directory_offset_) {
    return std::nullopt;
  }
  std::array<uint8_t, kLocalHeaderBytes> local;
  if (!ReadAt(entry.local_header, local.data(), local.size()) || U32(local, 0) != kLocalSignature) {
    return std::nullopt;
  }
  // The data follows the local header's own name and extra field, whose lengths can differ from
  // the directory's.
  const uint64_t data_offset =
      entry.local_header + kLocalHeaderBytes + U16(local, 26) + U16(local, 28);
  // The compressed bytes must fit between the data start and the directory.
  if (data_offset > directory_offset_ || entry.compressed_size > directory_offset_ - data_offset) {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> bytes =
      entry.method == kStored ? Copy(entry, data_offset) : Inflate(entry, data_offset);
  if (!bytes) return std::nullopt;
  // The inner call gives zlib's initial CRC value.
  const uLong crc = crc32_z(crc32_z(0, nullptr, 0), bytes->data(), bytes->size());
  if (crc != entry.crc) return std::nullopt;
  return bytes;
}

std::optional<std::vector<uint8_t>> PlainZipArchive::Copy(const Entry& entry,
                                                          uint64_t data_offset) {
  // A stored entry is never compressed, so its two sizes must agree.
  if (entry.compressed_size != entry.size) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(entry.size));
  // An empty entry needs no read.
  if (!bytes.empty() && !ReadAt(data_offset, bytes.data(), bytes.size())) return std::nullopt;
  return bytes;
}

std::optional<std::vector<uint8_t>> PlainZipArchive::Inflate(const Entry& entry,
                                                             uint64_t data_offset) {
  z_stream stream{};
  // Negative window bits select raw deflate with no zlib header, which is how ZIP stores entries.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  // The guard releases zlib's state on every return below.
  struct End {
    z_stream& stream;
    ~End() { inflateEnd(&stream); }
  } end{stream};
  // One byte more than the entry's size: a stream that would give more ends up longer, rather
  // than stopping where the size says and looking whole.
  std::vector<uint8_t> bytes(static_cast<size_t>(entry.size) + 1);
  stream.next_out = bytes.data();
  stream.avail_out = static_cast<uInt>(bytes.size());
  std::vector<uint8_t> chunk(
      static_cast<size_t>(std::min<uint64_t>(entry.compressed_size, kInflateChunk)));
  uint64_t at = data_offset;
  uint64_t left = entry.compressed_size;
  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.avail_in == 0) {
      // zlib wants more input but the entry's compressed bytes are used up, which means a
      // truncated stream.
      if (left == 0) return std::nullopt;
      const auto count = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      if (!ReadAt(at, chunk.data(), count)) return std::nullopt;
      at += count;
      left -= count;
      stream.next_in = chunk.data();
      stream.avail_in = static_cast<uInt>(count);
    }
    // The loop ends on stream end or on any error, including a buffer error once the spare byte is
    // also full.
    status = inflate(&stream, Z_NO_FLUSH);
  }
  // For a size of 100 the buffer holds 101 bytes. A stream yielding 101 bytes gives a total_out of
  // 101, not 100, and is refused, as is a stream that leaves compressed bytes unread.
  if (status != Z_STREAM_END || left != 0 || stream.avail_in != 0 ||
      stream.total_out != entry.size) {
    return std::nullopt;
  }
  // This drops the spare byte, so the result has exactly the entry's size.
  bytes.pop_back();
  return bytes;
}

}  // namespace ostrella
