#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace ostrella {

// One contiguous firmware image: Data[0] lies at StartAddress, Data[i] at StartAddress + i.
struct HexImage {
  std::vector<uint8_t> Data;
  uint32_t StartAddress = 0;
};

// Reads the lines of an Intel HEX file (32-bit linear addressing) into one image. No state;
// a caller creates one for each use.
//
// What the reader accepts, deliberately lenient so files from any tool load: lines that do not
// begin with ':' are skipped; checksums are not checked; data records (00) and extended linear
// address records (04) count, every other type is ignored, the end-of-file record included,
// so records after it still count. The first data record in file order sets the start
// address; a later record for the same address wins; gaps read as 0x00.
class IntelHexParser {
 public:
  // The largest span from the start address to the last byte that one image may cover. Records
  // further apart (option bytes beside flash, a QSPI region) would otherwise become gigabytes
  // of zeros that a download then tries to program.
  static constexpr uint64_t kMaxImageSpan = uint64_t{256} << 20;

  // `lines`: the whole file in order, without line ends. Fails with
  // - InvalidOperationError "HEX文件不包含有效数据" when no record gives a data byte;
  // - ArgumentError naming the line when a record line is shorter than its byte count says or
  //   holds a field that is empty or not hexadecimal;
  // - ArgumentOutOfRangeError naming the line when a data byte lies below the start address;
  // - OverflowError when an extended address does not fit 32 bits or the image would span
  //   more than kMaxImageSpan.
  // Nothing is returned on failure.
  HexImage ParseHexFile(std::span<const std::string> lines) const;
  // The same for the lines of a file (TextFile's splitting), read as they are parsed, so that a
  // large file is never held in memory as text. Fails as above, or with an IoError naming the
  // path when the file cannot be read.
  HexImage ParseHexFile(const std::filesystem::path& path) const;
};

}  // namespace ostrella
