#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/Utils/Exceptions.h"

namespace ostrella {

// An IoError such as "Cannot open file '<path>': No such file or directory". `error_number`
// is the errno value the failed call left; 0 stands for a failure without a known cause.
IoError FileError(std::string_view action, const std::filesystem::path& path, int error_number);
IoError FileError(std::string_view action, const std::filesystem::path& path,
                  const std::error_code& reason);

}  // namespace ostrella
