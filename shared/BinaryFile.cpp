#include "shared/BinaryFile.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "shared/FileErrors.h"

namespace ostrella {

std::ifstream BinaryFile::OpenForReading(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("Cannot open file", path, errno);
  // A folder opens like a file on some systems and then reads as nothing.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) {
    throw FileError("Cannot open file", path, EISDIR);
  }
  return in;
}

std::vector<uint8_t> BinaryFile::ReadAllBytes(const std::filesystem::path& path) {
  std::ifstream in = OpenForReading(path);
  std::vector<uint8_t> bytes;
  // Read straight into place at the size the file has; one that shrinks meanwhile gives what it
  // still holds, one that grows is read on below. A size we cannot learn costs only copies.
  std::error_code no_size;
  const auto size = std::filesystem::file_size(path, no_size);
  if (!no_size && size > 0) {
    bytes.resize(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
  }
  std::array<char, 1 << 16> chunk;
  while (in) {
    in.read(chunk.data(), chunk.size());
    const auto* first = reinterpret_cast<const uint8_t*>(chunk.data());
    bytes.insert(bytes.end(), first, first + in.gcount());
  }
  if (in.bad()) throw FileError("Cannot read file", path, errno);
  return bytes;
}

}  // namespace ostrella
