#include "shared/IntelHexParser.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"
#include "shared/TextFile.h"

namespace ostrella {

namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;
constexpr uint8_t kDataRecord = 0x00;
constexpr uint8_t kExtendedLinearAddressRecord = 0x04;
// Characters after the colon before the data field: byte count, address, record type.
constexpr size_t kHeaderLength = 8;

constexpr int8_t kNotHex = -1;

constexpr std::array<int8_t, 256> MakeNibbleTable() {
  std::array<int8_t, 256> table{};
  for (auto& value : table) value = kNotHex;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<int8_t>(c - 'a' + 10);
  return table;
}

constexpr std::array<int8_t, 256> kNibble = MakeNibbleTable();

int Nibble(char c) { return kNibble[static_cast<unsigned char>(c)]; }

std::string LinePrefix(size_t line_number) { return "Line " + std::to_string(line_number) + ": "; }

ArgumentError NotHexadecimal(size_t line_number, std::string_view field) {
  return ArgumentError(LinePrefix(line_number) + "the " + std::string(field) +
                       " is not hexadecimal.");
}

// A fixed-width field of the record header (at most 8 digits, so it always fits).
uint32_t HeaderField(std::string_view record, size_t offset, size_t digits, size_t line_number,
                     std::string_view field) {
  uint32_t value = 0;
  for (size_t i = offset; i < offset + digits; ++i) {
    const int nibble = Nibble(record[i]);
    if (nibble == kNotHex) throw NotHexadecimal(line_number, field);
    value = (value << 4) | static_cast<uint32_t>(nibble);
  }
  return value;
}

// The data field of an extended linear address record, read as one number: the upper 16 bits
// of the addresses that follow.
uint64_t UpperAddress(std::string_view field, size_t line_number) {
  if (field.empty()) {
    throw ArgumentError(LinePrefix(line_number) +
                        "the extended linear address record holds no address.");
  }
  uint64_t value = 0;
  for (char c : field) {
    const int nibble = Nibble(c);
    if (nibble == kNotHex) throw NotHexadecimal(line_number, "extended linear address");
    value = (value << 4) | static_cast<uint64_t>(nibble);
    if (value >= kAddressSpace) {
      throw OverflowError(LinePrefix(line_number) +
                          "the extended linear address does not fit 32 bits.");
    }
  }
  return (value << 16) % kAddressSpace;
}

ArgumentOutOfRangeError BelowStart(size_t line_number, uint64_t address, uint32_t start) {
  return ArgumentOutOfRangeError("lines", LinePrefix(line_number) + "data at " +
                                              FormatAddress(static_cast<uint32_t>(address)) +
                                              " lies below the start address " +
                                              FormatAddress(start) +
                                              " that the first data record set.");
}

OverflowError SpanTooLarge(size_t line_number, uint64_t last, uint32_t start) {
  return OverflowError(LinePrefix(line_number) + "data at " +
                       FormatAddress(static_cast<uint32_t>(last)) + " lies more than " +
                       std::to_string(IntelHexParser::kMaxImageSpan >> 20) +
                       " MiB above the start address " + FormatAddress(start) +
                       "; one image covers at most that span.");
}

// Builds the image record by record straight into one buffer; the first data record fixes
// where the buffer begins, so a byte's place is known the moment it is read.
class ImageBuilder {
 public:
  // `expected_bytes`: about how large the image will be, so that it is laid out once.
  void Reserve(uint64_t expected_bytes) {
    image_.reserve(static_cast<size_t>(std::min(expected_bytes, IntelHexParser::kMaxImageSpan)));
  }

  void AddRecord(uint64_t base, std::string_view data, size_t line_number) {
    if (!started_) {
      start_ = static_cast<uint32_t>(base);
      started_ = true;
    }
    const size_t count = data.size() / 2;
    if (count == 0) return;
    const uint64_t last = base + count - 1;
    // A record running past 0xFFFFFFFF wraps to address 0: below any start but 0, and with a
    // start of 0 its bytes at both ends of the address space span all of it.
    if (last >= kAddressSpace) {
      if (start_ != 0) throw BelowStart(line_number, 0, start_);
      throw SpanTooLarge(line_number, kAddressSpace - 1, start_);
    }
    if (base < start_) throw BelowStart(line_number, base, start_);
    if (last - start_ >= IntelHexParser::kMaxImageSpan) {
      throw SpanTooLarge(line_number, last, start_);
    }
    const size_t offset = static_cast<size_t>(base - start_);
    if (image_.size() < offset + count) image_.resize(offset + count);
    for (size_t i = 0; i < count; ++i) {
      const int high = Nibble(data[2 * i]);
      const int low = Nibble(data[2 * i + 1]);
      if (high == kNotHex || low == kNotHex) throw NotHexadecimal(line_number, "data field");
      image_[offset + i] = static_cast<uint8_t>((high << 4) | low);
    }
    has_bytes_ = true;
  }

  HexImage Finish() {
    if (!has_bytes_) throw InvalidOperationError("HEX文件不包含有效数据");
    return HexImage{std::move(image_), start_};
  }

 private:
  std::vector<uint8_t> image_;
  uint32_t start_ = 0;
  bool started_ = false;
  bool has_bytes_ = false;
};

// Reads the records line by line, in file order.
class RecordReader {
 public:
  explicit RecordReader(ImageBuilder& builder) : builder_(builder) {}

  void Line(std::string_view line) {
    const size_t line_number = ++line_number_;
    if (line.empty() || line.front() != ':') return;
    const std::string_view record = line.substr(1);
    if (record.size() < kHeaderLength) {
      throw ArgumentError(LinePrefix(line_number) + "the record is too short for its header.");
    }
    const uint32_t count = HeaderField(record, 0, 2, line_number, "byte count");
    const uint32_t address = HeaderField(record, 2, 4, line_number, "record address");
    const uint32_t type = HeaderField(record, 6, 2, line_number, "record type");
    if (record.size() < kHeaderLength + 2 * size_t{count}) {
      throw ArgumentError(LinePrefix(line_number) + "the record is shorter than its byte count " +
                          std::to_string(count) + " announces.");
    }
    const std::string_view data = record.substr(kHeaderLength, 2 * size_t{count});
    if (type == kDataRecord) {
      builder_.AddRecord((upper_address_ + address) % kAddressSpace, data, line_number);
    } else if (type == kExtendedLinearAddressRecord) {
      upper_address_ = UpperAddress(data, line_number);
    }
  }

 private:
  ImageBuilder& builder_;
  uint64_t upper_address_ = 0;
  size_t line_number_ = 0;
};

}  // namespace

HexImage IntelHexParser::ParseHexFile(std::span<const std::string> lines) const {
  ImageBuilder builder;
  RecordReader reader(builder);
  for (const std::string& line : lines) reader.Line(line);
  return builder.Finish();
}

HexImage IntelHexParser::ParseHexFile(const std::filesystem::path& path) const {
  ImageBuilder builder;
  // Two digits a byte at the least: the image is no larger than half the file.
  std::error_code no_size;
  const uintmax_t file_size = std::filesystem::file_size(path, no_size);
  if (!no_size) builder.Reserve(file_size / 2);
  RecordReader reader(builder);
  TextFile::ForEachLine(path, [&reader](std::string_view line) { reader.Line(line); });
  return builder.Finish();
}

}  // namespace ostrella
