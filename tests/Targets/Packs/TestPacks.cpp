/*
 * Helpers that build and inspect test packs. WriteZip writes ZIP archives with libzip, and
 * WriteRealPack combines it with ReadFileBytes to pack a real description with the FLM files it
 * names. Description makes minimal package XML, and PutLe16/PutLe32 patch little-endian fields
 * into byte buffers, growing them when needed. ZipTranscript turns what ZipArchive reports about
 * an archive into text, so that two reading modes can be compared as strings.
 */
#include "tests/Targets/Packs/TestPacks.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "core/Utils/Exceptions.h"

namespace ostrella::test {

// ZIP_TRUNCATE replaces any existing file, and ZIP_FL_OVERWRITE lets a later entry with the same
// path replace an earlier one.
void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntryDef>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path.string());
  for (const auto& entry : entries) {
    // Passing 0 as freep means libzip does not own the buffer; it reads the data only at
    // zip_close, so entries must stay alive until then.
    zip_source_t* source =
        zip_source_buffer(archive, entry.contents.data(), entry.contents.size(), 0);
    const zip_int64_t index =
        zip_file_add(archive, entry.path.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // The failed add did not take the source, so it is freed here before the archive is dropped.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + entry.path);
    }
    if (entry.stored) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
    if (!entry.unix_host) zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_DOS, 0);
  }
  // A failed close leaves the archive open, so it is discarded before throwing.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void WriteRealPack(const std::filesystem::path& pack, const std::filesystem::path& testdata,
                   const std::string& description_file) {
  // The description is the first entry, stored under its bare file name.
  const std::vector<uint8_t> description = ReadFileBytes(testdata / "pdsc" / description_file);
  std::vector<ZipEntryDef> entries{{description_file, description}};
  const std::string text(description.begin(), description.end());
  std::set<std::string> added;
  for (size_t at = text.find("<algorithm"); at != std::string::npos;
       at = text.find("<algorithm", at + 1)) {
    // Takes the first name=" at or after the tag, then the closing quote. When either is missing,
    // scanning stops.
    const size_t name_at = text.find("name=\"", at);
    const size_t name_end = name_at == std::string::npos ? name_at : text.find('"', name_at + 6);
    if (name_end == std::string::npos) break;
    const std::string entry = text.substr(name_at + 6, name_end - name_at - 6);
    // The entry keeps the path the description gives, but the file is looked up by its base name
    // alone under testdata/flm.
    const std::string file = std::filesystem::path(entry).filename().string();
    const auto flm = testdata / "flm" / file;
    // FLMs missing from the test data are skipped, and so is any path already added.
    if (!std::filesystem::exists(flm) || !added.insert(entry).second) continue;
    entries.push_back({entry, ReadFileBytes(flm)});
  }
  WriteZip(pack, entries);
}

std::string Description(const std::string& devices, const std::string& vendor,
                        const std::string& keywords) {
  // keywords is inserted as is, between <name> and <devices>, so it must carry its own indentation
  // and newline.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package schemaVersion=\"1.7\">\n"
         "  <vendor>" +
         vendor + "</vendor>\n  <name>Test_DFP</name>\n" + keywords + "  <devices>\n" + devices +
         "  </devices>\n</package>\n";
}

// Grows the buffer with zero bytes when it is too short: writing at 10 into an empty vector leaves
// it 12 bytes long.
void PutLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  if (bytes.size() < at + 2) bytes.resize(at + 2);
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  // Low half first, at the lower address, which gives little-endian order for 32 bits.
  PutLe16(bytes, at, static_cast<uint16_t>(value));
  PutLe16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

std::string ZipTranscript(const std::filesystem::path& path, ZipReading reading,
                          size_t max_entries) {
  // Small enough for a fuzzer's memory, large enough for any test archive.
  constexpr uint64_t kEntryLimit = 1 << 20;
  // 4 MiB for the archive as a whole; each ReadEntry below is limited to 1 MiB.
  constexpr uint64_t kArchiveLimit = 4 << 20;
  std::string transcript;
  try {
    const ZipArchive archive(path, kArchiveLimit, reading);
    transcript = "entries " + std::to_string(archive.EntryCount()) + "\n";
    for (size_t i = 0; i <= archive.EntryCount(); ++i) {
      transcript += archive.EntryPath(i) + " | " + archive.EntryFileName(i) + "\n";
    }
    for (size_t i = 0; i < std::min(archive.EntryCount(), max_entries); ++i) {
      try {
        // Each entry is read on its own. A failure is recorded in that entry's line and the loop
        // goes on.
        const std::vector<uint8_t> bytes = archive.ReadEntry(i, kEntryLimit);
        transcript += "read " + std::to_string(bytes.size()) + " bytes, CRC " +
                      std::to_string(crc32_z(0, bytes.data(), bytes.size()));
      } catch (const Exception& e) {
        transcript += "failed: " + e.Message();
      }
      // InflatedBytes is cumulative, so each line shows the total after this read.
      transcript += ", " + std::to_string(archive.InflatedBytes()) + " inflated\n";
    }
  } catch (const Exception& e) {
    // Any Exception outside a single read replaces everything written so far, so the transcript is
    // just this line.
    transcript = "cannot open: " + e.Message();
  }
  return transcript;
}

}  // namespace ostrella::test
