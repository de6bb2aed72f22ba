#include "core/Targets/Packs/FlashDevice.h"

#include <algorithm>
#include <vector>

#include "core/Utils/Exceptions.h"

namespace ostrella {
namespace {

constexpr size_t kNameOffset = 2;
constexpr size_t kNameSize = 128;
constexpr size_t kSectorsOffset = 160;
// Everything up to and including the first sector entry: the fields programming relies on.
constexpr size_t kMinimumSize = kSectorsOffset + 8;

uint16_t ReadU16(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

uint32_t ReadU32(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes.at(offset)) |
         (static_cast<uint32_t>(bytes.at(offset + 1)) << 8) |
         (static_cast<uint32_t>(bytes.at(offset + 2)) << 16) |
         (static_cast<uint32_t>(bytes.at(offset + 3)) << 24);
}

}  // namespace

FlashDevice FlashDevice::Parse(std::span<const uint8_t> section) {
  if (section.size() < kMinimumSize) {
    throw Exception("the FlashDevice record is truncated: " + std::to_string(section.size()) +
                    " bytes");
  }
  std::vector<uint8_t> record(kRecordSize, 0);
  std::copy_n(section.begin(), std::min(section.size(), kRecordSize), record.begin());

  FlashDevice device;
  device.Vers = ReadU16(record, 0);
  const auto name_begin = record.begin() + kNameOffset;
  const auto name_end = std::find(name_begin, name_begin + kNameSize, uint8_t{0});
  device.DevName.assign(name_begin, name_end);
  device.DevType = ReadU16(record, 130);
  device.DevAdr = ReadU32(record, 132);
  device.szDev = ReadU32(record, 136);
  device.szPage = ReadU32(record, 140);
  device.Res = ReadU32(record, 144);
  device.valEmpty = record.at(148);
  device.toProg = ReadU32(record, 152);
  device.toErase = ReadU32(record, 156);
  for (size_t i = 0; i < kSectorCount; ++i) {
    device.sectors[i].szSector = ReadU32(record, kSectorsOffset + 8 * i);
    device.sectors[i].AddrSector = ReadU32(record, kSectorsOffset + 8 * i + 4);
  }
  return device;
}

}  // namespace ostrella
