#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/Models/DeviceInfo.h"
#include "core/Targets/TargetBase.h"

namespace ostrella {

// Reads CMSIS device packs (".pack" ZIP archives with ".pdsc" descriptions and FLM flash
// algorithms). No state: every call opens the archive itself and closes it before it returns.
// ("Extracter" is the spelling the rest of the design uses, as in FlashAlgoExtracter.)
class PackExtracter {
 public:
  // Limits on what one entry may inflate to; real descriptions stay far below them.
  static constexpr uint64_t kMaxDescriptionBytes = 64ull << 20;
  static constexpr uint64_t kMaxAlgorithmBytes = 16ull << 20;
  // Limit on all that one call inflates from a pack, every entry together, so that a small
  // pack of many highly compressed descriptions cannot cost seconds at every start-up.
  static constexpr uint64_t kMaxPackInflatedBytes = 128ull << 20;

  // Limits on what one pack may add to the catalogue. Real packs define a few thousand devices
  // at most, each with a handful of memories and a few kilobytes of text; without them a small
  // crafted pack could multiply a family's memories or texts into every device and fill the
  // memory. A memory counts for every device it applies to (its own, its variants', its
  // sub-family's and family's, duplicates included).
  static constexpr size_t kMaxDevices = 50'000;
  static constexpr size_t kMaxMemoriesPerDevice = 256;
  static constexpr size_t kMaxCatalogueEntries = 250'000;  // devices and memories together
  static constexpr uint64_t kMaxCatalogueTextBytes = 32ull << 20;

  // Every named device of every description, in archive order and document order. Fails when
  // the archive cannot be read, a description is not well-formed XML, or the pack goes past
  // one of the limits above (the failure names it).
  static std::vector<DeviceInfo> ExtractDeviceInfos(const std::filesystem::path& pack_path);

  // The same devices, for a caller that bounds the work of many packs together: what reading
  // them inflated from the archive is added to `inflated_bytes`, also when the scan fails
  // (a description found malformed has been inflated all the same).
  static std::vector<DeviceInfo> ScanDeviceInfos(const std::filesystem::path& pack_path,
                                                 uint64_t& inflated_bytes);

  // The target for the first device whose name matches `target_name` (exactly, else as a
  // substring, ignoring case); none when the pack has no such device or the device lacks a
  // RAM region, a default algorithm, its FLM entry or a flash region. Fails when the archive,
  // a description or the FLM cannot be read.
  static std::unique_ptr<CommonTarget> ExtractTarget(const std::filesystem::path& pack_path,
                                                     std::string_view target_name);

  // A hexadecimal number as descriptions write it: case and surrounding blanks ignored, every
  // "0x" removed, decimal-looking digits read as hexadecimal too. Fails for anything else.
  static uint32_t ParseHexString(std::string_view text);
};

}  // namespace ostrella
