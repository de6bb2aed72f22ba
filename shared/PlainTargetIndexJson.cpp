#include "shared/PlainTargetIndexJson.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/Utils/TextUtils.h"
#include "shared/TargetIndexFields.h"

namespace ostrella {
namespace {

// A byte that stands for itself inside a string: not the quote, not the backslash, neither a
// control character nor part of a multibyte sequence.
bool IsPlain(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// The character a two-character escape stands for; none (0) for \u and anything unknown.
char Unescaped(char escape) {
  switch (escape) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// Every step gives false where the text leaves the plain form; the caller then drops what was
// read so far, so no step needs to undo its own.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  bool Catalogue(TargetIndex& index) {
    const bool read = Object([&](std::string_view name) {
      if (name == "version") return Integer(index.Version);
      if (name == "devices") {
        index.Devices = DeviceMap();  // a repeated "devices" replaces the earlier one whole
        return Devices(index.Devices);
      }
      return SkipScalar();
    });
    SkipSpace();
    return read && at_ == end_;
  }

 private:
  bool Devices(DeviceMap& devices) {
    return Object([&](std::string_view key) {
      std::string name(key);  // the key's view lasts only until the next string
      DeviceInfo device;
      if (!Device(device)) return false;
      devices.Set(std::move(name), std::move(device));
      return true;
    });
  }

  bool Device(DeviceInfo& device) {
    return Object([&](std::string_view name) {
      if (name == "memories") return Memories(device.Memories);
      return Field(name, device, kDeviceTexts, kDeviceFlags);
    });
  }

  bool Memories(std::vector<MemoryInfo>& memories) {
    if (!Take('[')) return false;
    memories.clear();
    if (Take(']')) return true;
    do {
      MemoryInfo& memory = memories.emplace_back();
      const bool read = Object(
          [&](std::string_view name) { return Field(name, memory, kMemoryTexts, kMemoryFlags); });
      if (!read) return false;
    } while (Take(','));
    return Take(']');
  }

  template <typename Record, typename Texts, typename Flags>
  bool Field(std::string_view name, Record& record, const Texts& texts, const Flags& flags) {
    for (const auto& [field, member] : texts) {
      if (name == field) return Text(record.*member);
    }
    for (const auto& [field, member] : flags) {
      if (name == field) return Flag(record.*member);
    }
    return SkipScalar();
  }

  // An object whose every property `member` reads, given the property's name.
  template <typename Member>
  bool Object(Member&& member) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      std::string_view name;
      if (!String(name) || !Take(':') || !member(name)) return false;
    } while (Take(','));
    return Take('}');
  }

  bool Text(std::string& text) {
    std::string_view value;
    if (!String(value)) return false;
    text.assign(value);
    return true;
  }

  bool Flag(bool& flag) {
    SkipSpace();
    if (Word("true")) {
      flag = true;
    } else if (Word("false")) {
      flag = false;
    } else {
      return false;
    }
    return true;
  }

  bool SkipScalar() {
    SkipSpace();
    std::string_view ignored;
    return Word("true") || Word("false") || String(ignored);
  }

  // A plain integer that fits 32 bits. A leading zero before more digits is declined, and so is
  // a larger value, which the general reader refuses. A fraction or an exponent needs no look:
  // the object around takes nothing after a value but a comma or its end.
  bool Integer(int32_t& number) {
    SkipSpace();
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    const char* digits = at_;
    int64_t magnitude = 0;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
      if (at_ - digits == 10) return false;
      magnitude = magnitude * 10 + (*at_ - '0');
      ++at_;
    }
    if (at_ == digits || (*digits == '0' && at_ - digits > 1)) return false;
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    number = static_cast<int32_t>(value);
    return true;
  }

  // A string's value: a view of the text itself when it holds no escape, else of scratch_,
  // either lasting until the next string is read.
  bool String(std::string_view& value) {
    if (!Take('"')) return false;
    const char* start = at_;
    for (;;) {
      SkipPlain();
      if (at_ == end_) return false;
      const unsigned char byte = *at_;
      if (byte == '"') {
        value = std::string_view(start, at_ - start);
        ++at_;
        return true;
      }
      if (byte == '\\') {
        scratch_.assign(start, at_);
        return Unescape(value);
      }
      if (byte < 0x80 || !SkipMultibyte()) return false;  // a control character or bad UTF-8
    }
  }

  // The rest of a string from its first escape on, into scratch_.
  bool Unescape(std::string_view& value) {
    for (;;) {
      const char* from = at_;
      SkipPlain();
      scratch_.append(from, at_);
      if (at_ == end_) return false;
      const unsigned char byte = *at_;
      if (byte == '"') {
        value = scratch_;
        ++at_;
        return true;
      }
      if (byte == '\\') {
        const char escaped = end_ - at_ < 2 ? 0 : Unescaped(at_[1]);
        if (escaped == 0) return false;
        scratch_ += escaped;
        at_ += 2;
      } else {
        const char* lead = at_;
        if (byte < 0x80 || !SkipMultibyte()) return false;
        scratch_.append(lead, at_);
      }
    }
  }

  // Moves to the first byte of a string that is not plain, or the end. Most of the file's
  // bytes are inside strings, so they are judged eight at a time where the byte order allows.
  void SkipPlain() {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr uint64_t kOnes = 0x0101010101010101;
      constexpr uint64_t kHighBits = 0x8080808080808080;
      // The high bit of every byte of x below `limit` (at most 0x80); beyond the lowest such
      // byte also of some that are not, which finding the first one never looks at.
      const auto below = [](uint64_t x, uint64_t limit) { return (x - kOnes * limit) & ~x; };
      while (end_ - at_ >= 8) {
        uint64_t word;
        std::memcpy(&word, at_, sizeof word);
        const uint64_t special = (below(word, 0x20) | below(word ^ (kOnes * '"'), 1) |
                                  below(word ^ (kOnes * '\\'), 1) | word) &
                                 kHighBits;
        if (special != 0) {
          at_ += std::countr_zero(special) / 8;
          return;
        }
        at_ += 8;
      }
    }
    while (at_ != end_ && IsPlain(*at_)) ++at_;
  }

  // One well-formed UTF-8 sequence of two to four bytes, as the general reader demands.
  bool SkipMultibyte() {
    const size_t length = Utf8SequenceLength(std::string_view(at_, end_ - at_), 0);
    if (length < 2) return false;
    at_ += length;
    return true;
  }

  bool Word(std::string_view word) {
    if (std::string_view(at_, end_ - at_).starts_with(word)) {
      at_ += word.size();
      return true;
    }
    return false;
  }

  bool Take(char c) {
    SkipSpace();
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  void SkipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  const char* at_;
  const char* const end_;
  std::string scratch_;
};

}  // namespace

std::optional<TargetIndex> PlainTargetIndexJson::Read(std::string_view text) {
  if (text.starts_with(kTargetIndexByteOrderMark)) {
    text.remove_prefix(kTargetIndexByteOrderMark.size());
  }
  TargetIndex index;
  if (!Scanner(text).Catalogue(index)) return std::nullopt;
  return index;
}

}  // namespace ostrella
