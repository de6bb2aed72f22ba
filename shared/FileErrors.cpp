#include "shared/FileErrors.h"

#include <cerrno>
#include <system_error>

#include "core/Utils/PathUtils.h"

namespace ostrella {

IoError FileError(std::string_view action, const std::filesystem::path& path, int error_number) {
  // Stream classes report failure without a cause; errno is what the C library left, and an
  // unset one would read "Success", which is the last thing a failed save should say.
  const int cause = error_number != 0 ? error_number : EIO;
  return FileError(action, path, std::error_code(cause, std::generic_category()));
}

IoError FileError(std::string_view action, const std::filesystem::path& path,
                  const std::error_code& reason) {
  return IoError(std::string(action) + " '" + PathToUtf8(path) + "': " + reason.message());
}

}  // namespace ostrella
