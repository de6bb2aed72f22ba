/*
 * Writes test input files below a folder, creating the subfolders a UTF-8 name implies, either as
 * raw bytes or as an Intel HEX image made by the application's writer, and turns paths back into
 * the UTF-8 text the application holds.
 */
#include "tests/app/common/TestFiles.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/Utils/PathUtils.h"
#include "shared/IntelHexWriter.h"

namespace ostrella::test {

namespace fs = std::filesystem;

namespace {

fs::path Prepare(const fs::path& folder, const std::string& name) {
  // The name goes through Utf8ToPath so that non-ASCII names reach the file system as written.
  const fs::path path = folder / Utf8ToPath(name);
  fs::create_directories(path.parent_path());
  return path;
}

}  // namespace

fs::path WriteBytes(const fs::path& folder, const std::string& name,
                    const std::vector<uint8_t>& bytes) {
  const fs::path path = Prepare(folder, name);
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  // A failed write is a non-fatal test failure that names the path; the path is still returned.
  EXPECT_TRUE(file.good()) << path;
  return path;
}

fs::path WriteIntelHex(const fs::path& folder, const std::string& name, uint32_t address,
                       const std::vector<uint8_t>& bytes) {
  const fs::path path = Prepare(folder, name);
  IntelHexWriter().SaveToHexFile(address, bytes, path);
  return path;
}

QString Utf8(const fs::path& path) { return QString::fromStdString(PathToUtf8(path)); }

}  // namespace ostrella::test
