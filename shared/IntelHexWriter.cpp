/*
 * Writes a byte span to a file as Intel HEX text through AtomicFile::WriteStreamed. Bytes go out
 * in data records of up to 16 bytes. An extended linear address record comes before the first data
 * record and before each one whose upper 16 address bits differ from the previous record. The text
 * is built in one string and handed to the sink in pieces of about 1 MiB, and an end-of-file
 * record closes it.
 */
#include "shared/IntelHexWriter.h"

#include <algorithm>
#include <array>

#include "core/Utils/Exceptions.h"
#include "shared/AtomicFile.h"

namespace ostrella {

namespace {

constexpr size_t kBytesPerRecord = 16;
constexpr uint8_t kDataRecord = 0x00;
constexpr uint8_t kExtendedLinearAddressRecord = 0x04;
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kEndOfFileRecord = ":00000001FF";
// ":", count, address, type, 16 data bytes, checksum, CR LF; plus one address record per 64 KiB.
constexpr size_t kLongestDataLine = 1 + 2 + 4 + 2 + 2 * kBytesPerRecord + 2 + 2;
// Colon, count, address, type, the four digits of the upper address, checksum and CR LF: 17
// characters.
constexpr size_t kAddressLine = 1 + 2 + 4 + 2 + 4 + 2 + 2;

// The text is handed to the file in pieces of about this size.
constexpr size_t kPieceSize = size_t{1} << 20;

// Both digits of every byte value, so that a byte costs one two-character append.
constexpr std::array<char, 512> MakeDigitPairs() {
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::array<char, 512> pairs{};
  for (size_t value = 0; value < 256; ++value) {
    pairs[2 * value] = kDigits[value >> 4];
    pairs[2 * value + 1] = kDigits[value & 0x0F];
  }
  return pairs;
}

constexpr std::array<char, 512> kDigitPairs = MakeDigitPairs();

void AppendHexByte(std::string& writer, uint8_t value) {
  writer.append(&kDigitPairs[2 * size_t{value}], 2);
}

}  // namespace

void IntelHexWriter::SaveToHexFile(uint32_t base_address, std::span<const uint8_t> data,
                                   const std::filesystem::path& path) const {
  // Thrown before WriteStreamed is called, so this code opens no file for empty data.
  if (data.empty()) throw ArgumentError("数据不能为空");

  AtomicFile::WriteStreamed(path, [&](const AtomicFile::Sink& sink) {
    std::string text;
    // A piece is handed over as soon as it reaches kPieceSize, so at most one address line, one
    // data line and the end record follow it and the string never reallocates.
    text.reserve(kPieceSize + kAddressLine + kLongestDataLine + kEndOfFileRecord.size() +
                 kLineEnd.size());
    const auto hand_over = [&text, &sink] {
      sink(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      text.clear();
    };
    bool first = true;
    uint16_t previous_upper = 0;
    for (size_t offset = 0; offset < data.size(); offset += kBytesPerRecord) {
      const size_t count = std::min(kBytesPerRecord, data.size() - offset);
      // Added in 64 bits, then truncated: with base 0xFFFFFFF8, offset 16 gives address
      // 0x00000008.
      const auto address = static_cast<uint32_t>(uint64_t{base_address} + offset);
      const auto upper = static_cast<uint16_t>(address >> 16);
      // With base 0x0800FFF0, offset 0 writes upper 0x0800, and offset 16 reaches 0x08010000,
      // which writes upper 0x0801.
      if (first || upper != previous_upper) {
        WriteExtendedLinearAddressRecord(text, upper);
        previous_upper = upper;
        first = false;
      }
      WriteDataRecord(text, static_cast<uint16_t>(address & 0xFFFF), data, offset, count);
      // The size is checked only after a whole line, so no record is ever split between two
      // pieces.
      if (text.size() >= kPieceSize) hand_over();
    }
    text.append(kEndOfFileRecord);
    text.append(kLineEnd);
    hand_over();
  });
}

void IntelHexWriter::WriteExtendedLinearAddressRecord(std::string& writer, uint16_t upper_address) {
  const std::array<uint8_t, 2> field = {static_cast<uint8_t>(upper_address >> 8),
                                        static_cast<uint8_t>(upper_address & 0xFF)};
  writer.append(":02000004");
  AppendHexByte(writer, field[0]);
  AppendHexByte(writer, field[1]);
  // The checksum covers count 2, address 0, type 04 and both upper-address bytes.
  AppendHexByte(writer, CalculateChecksum(2, 0, kExtendedLinearAddressRecord, field, 0, 2));
  writer.append(kLineEnd);
}

void IntelHexWriter::WriteDataRecord(std::string& writer, uint16_t address,
                                     std::span<const uint8_t> data, size_t offset, size_t count) {
  // Laid out in place and appended once: this line is most of a large file's text.
  std::array<char, kLongestDataLine> line;
  char* out = line.data();
  const auto put = [&out](uint8_t value) {
    out = std::copy_n(&kDigitPairs[2 * size_t{value}], 2, out);
  };
  *out++ = ':';
  put(static_cast<uint8_t>(count));
  put(static_cast<uint8_t>(address >> 8));
  put(static_cast<uint8_t>(address & 0xFF));
  put(kDataRecord);
  for (const uint8_t byte : data.subspan(offset, count)) put(byte);
  put(CalculateChecksum(static_cast<uint8_t>(count), address, kDataRecord, data, offset, count));
  out = std::copy(kLineEnd.begin(), kLineEnd.end(), out);
  writer.append(line.data(), static_cast<size_t>(out - line.data()));
}

uint8_t IntelHexWriter::CalculateChecksum(uint8_t count, uint16_t address, uint8_t type,
                                          std::span<const uint8_t> data, size_t offset,
                                          size_t length) {
  unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
  for (const uint8_t byte : data.subspan(offset, length)) sum += byte;
  // Two's complement of the low byte, so that all bytes plus the checksum sum to 0 modulo 256. A
  // sum of 0x1F3 gives 0x100 - 0xF3 = 0x0D, and a low byte of 0 gives 0x100, which the cast makes
  // 0.
  return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

}  // namespace ostrella
