#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/Targets/Packs/ZipArchive.h"

namespace ostrella::test {

struct ZipEntryDef {
  ZipEntryDef(std::string path_, std::vector<uint8_t> contents_, bool stored_ = false,
              bool unix_host_ = true)
      : path(std::move(path_)),
        contents(std::move(contents_)),
        stored(stored_),
        unix_host(unix_host_) {}

  std::string path;
  std::vector<uint8_t> contents;
  bool stored = false;    // uncompressed, so a test can damage the bytes in place
  bool unix_host = true;  // false: recorded as made on a DOS/Windows host
};

// Writes a ZIP archive with libzip, entries in the given order.
void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntryDef>& entries);

std::vector<uint8_t> Bytes(const std::string& text);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

// A ".pack" made of one real description from the test data and every real FLM it names,
// each under the path its <algorithm name=...> gives.
void WriteRealPack(const std::filesystem::path& pack, const std::filesystem::path& testdata,
                   const std::string& description_file);

// A description with the given text inside <devices>, vendor "ACME".
std::string Description(const std::string& devices, const std::string& vendor = "ACME",
                        const std::string& keywords = "");

// `value` least significant byte first at `at`, the bytes growing when they end before it: the
// fixed-layout records of archives and images that the fixtures write or alter.
void PutLe16(std::vector<uint8_t>& bytes, size_t at, uint16_t value);
void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);

// Everything a reader of the archive sees, as text: why it cannot be opened, or its entries'
// paths and file names, and what reading each of the first `max_entries` gives (its size and CRC,
// or the failure's text) with the running inflated total. Two ways of reading one archive agree
// when their transcripts are equal.
std::string ZipTranscript(const std::filesystem::path& path, ZipReading reading,
                          size_t max_entries = 64);

}  // namespace ostrella::test
