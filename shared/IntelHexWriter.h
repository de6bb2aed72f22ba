#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace ostrella {

// Writes a byte image placed at a base address as an Intel HEX file: an extended linear
// address record before the first data record and wherever the upper 16 bits change, data
// records of 16 bytes (the last one shorter), then ":00000001FF"; upper-case digits, CR LF line
// ends, UTF-8 without a byte-order mark. No state; a caller creates one for each use.
class IntelHexWriter {
 public:
  // Fails with ArgumentError "数据不能为空" for empty data, before anything on disk is touched.
  // The new file replaces `path` only once it is complete, so a failed save (an IoError naming
  // the path) leaves a previous file there as it was.
  void SaveToHexFile(uint32_t base_address, std::span<const uint8_t> data,
                     const std::filesystem::path& path) const;

 private:
  static void WriteExtendedLinearAddressRecord(std::string& writer, uint16_t upper_address);
  static void WriteDataRecord(std::string& writer, uint16_t address, std::span<const uint8_t> data,
                              size_t offset, size_t count);
  static uint8_t CalculateChecksum(uint8_t count, uint16_t address, uint8_t type,
                                   std::span<const uint8_t> data, size_t offset, size_t length);
};

}  // namespace ostrella
