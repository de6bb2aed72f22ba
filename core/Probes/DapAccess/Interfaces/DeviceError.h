#pragma once

#include <exception>
#include <string>
#include <utility>

#include "core/Utils/Exceptions.h"

namespace ostrella {

// A failure of a USB transport (opening, writing to or closing a probe). It derives from
// Exception directly, so no handler of another kind catches it by accident; the probe layer's
// own DeviceError is a different type.
class DeviceError : public Exception {
 public:
  explicit DeviceError(std::string message, std::exception_ptr inner = nullptr)
      : Exception("DeviceError", std::move(message), inner) {}
};

}  // namespace ostrella
