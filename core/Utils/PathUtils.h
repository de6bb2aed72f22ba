#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrella {

// The folder that holds the running executable; the current folder when the system cannot
// tell (the files kept beside the executable then land where the user started it).
std::filesystem::path ExecutableDirectory();

// Texts in the system are UTF-8; paths on Windows are UTF-16. These convert without going
// through the narrow code page, which would mangle non-ASCII folder names.
std::string PathToUtf8(const std::filesystem::path& path);
std::filesystem::path Utf8ToPath(std::string_view text);

}  // namespace ostrella
