/*
 * Decodes the little-endian FlashDevice record of an FLM into named fields, reading from a
 * zero-padded copy so every fixed field offset lies inside the record.
 */
#include "core/Targets/Packs/FlashDevice.h"

#include <algorithm>
#include <vector>

#include "core/Utils/CommonUtils.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {
namespace {

constexpr size_t kNameOffset = 2;
constexpr size_t kNameSize = 128;
// The sector table starts at byte 160 and holds 512 entries of 8 bytes, so 160 + 4096 = 4256, the
// record size.
constexpr size_t kSectorsOffset = 160;
// Everything up to and including the first sector entry: the fields programming relies on.
constexpr size_t kMinimumSize = kSectorsOffset + 8;

}  // namespace

FlashDevice FlashDevice::Parse(std::span<const uint8_t> section) {
  if (section.size() < kMinimumSize) {
    throw Exception("the FlashDevice record is truncated: " + std::to_string(section.size()) +
                    " bytes");
  }
  // A section of at least 168 bytes but shorter than 4256 is padded with zeros; a longer one is
  // cut at the record size.
  std::vector<uint8_t> record(kRecordSize, 0);
  std::copy_n(section.begin(), std::min(section.size(), kRecordSize), record.begin());

  FlashDevice device;
  device.Vers = CommonUtils::U16le(record, 0);
  const auto name_begin = record.begin() + kNameOffset;
  // The search stops after 128 bytes, so the name never runs into DevType at offset 130.
  const auto name_end = std::find(name_begin, name_begin + kNameSize, uint8_t{0});
  device.DevName.assign(name_begin, name_end);
  device.DevType = CommonUtils::U16le(record, 130);
  device.DevAdr = CommonUtils::U32le(record, 132);
  device.szDev = CommonUtils::U32le(record, 136);
  device.szPage = CommonUtils::U32le(record, 140);
  device.Res = CommonUtils::U32le(record, 144);
  device.valEmpty = record.at(148);
  device.toProg = CommonUtils::U32le(record, 152);
  device.toErase = CommonUtils::U32le(record, 156);
  for (size_t i = 0; i < kSectorCount; ++i) {
    device.sectors[i].szSector = CommonUtils::U32le(record, kSectorsOffset + 8 * i);
    device.sectors[i].AddrSector = CommonUtils::U32le(record, kSectorsOffset + 8 * i + 4);
  }
  return device;
}

}  // namespace ostrella
