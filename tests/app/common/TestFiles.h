#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrella::test {

// Input files of the application's tests, written below `folder` under a UTF-8 name that may
// hold subfolders (created as needed).
std::filesystem::path WriteBytes(const std::filesystem::path& folder, const std::string& name,
                                 const std::vector<uint8_t>& bytes);
std::filesystem::path WriteIntelHex(const std::filesystem::path& folder, const std::string& name,
                                    uint32_t address, const std::vector<uint8_t>& bytes);

// A path as the application holds it: UTF-8 text.
QString Utf8(const std::filesystem::path& path);

}  // namespace ostrella::test
