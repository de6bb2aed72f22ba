#pragma once

#include <optional>
#include <string_view>

#include "core/Models/TargetIndex.h"

namespace ostrella {

// "targets_index.json" in the plain form its writer gives, read straight from the text: the
// catalogue object with an integer "version" and "devices", device and memory objects of
// strings, true and false, and other properties only with a string, true or false for value.
// Strings may carry the escapes \" \\ \/ \b \f \n \r \t and any well-formed UTF-8.
// Every other text (a null, a \u escape, a number but the version, a nested unknown value, any
// error at all) it declines with none and never fails; what it does give is exactly what
// TargetIndexJson's general reader gives for the same text.
class PlainTargetIndexJson {
 public:
  static std::optional<TargetIndex> Read(std::string_view text);
};

}  // namespace ostrella
