#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/Models/TargetIndex.h"

namespace ostrella {

// The file form of the catalogue, "targets_index.json": compact UTF-8 in a fixed property order.
class TargetIndexJson {
 public:
  // None for the JSON null. Fails for invalid JSON and for a value of another JSON type than
  // the file form gives; unknown properties are ignored and a byte-order mark is accepted.
  // The version is read as it stands: judging it is the caller's business.
  static std::optional<TargetIndex> Read(std::string_view text);

  // Read by the general JSON parser alone, for every text. Read gives the same for every text,
  // and takes this way for those outside the plain form of PlainTargetIndexJson.
  static std::optional<TargetIndex> ReadWithGeneralParser(std::string_view text);

  // Always version 1, the devices in catalogue order. Fails for a text that is not valid
  // UTF-8, since the file must stay readable.
  static std::string Write(const TargetIndex& index);
};

}  // namespace ostrella
