/*
 * Finds the executable's folder on each platform, and converts paths to and from UTF-8 byte for
 * byte through u8string.
 */
#include "core/Utils/PathUtils.h"

#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ostrella {

std::filesystem::path ExecutableDirectory() {
  std::error_code error;
#ifdef _WIN32
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) break;
    // When the path is cut off, GetModuleFileNameW returns the full buffer size, so the buffer
    // doubles and the call is retried; a length of zero means failure.
    if (length < buffer.size()) {
      return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
#else
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && !executable.empty()) return executable.parent_path();
#endif
  // If even the current folder cannot be read, the error overload returns an empty path.
  return std::filesystem::current_path(error);
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path Utf8ToPath(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace ostrella
