/*
 * Provides ASCII-only case mapping and comparison, UTF-8 validation and escaping, and hexadecimal
 * and decimal formatting and parsing. The case functions change only A-Z and a-z, so other bytes,
 * including UTF-8 sequences, pass through unchanged. Utf8SequenceLength underlies both IsValidUtf8
 * and EscapeInvalidUtf8. The parsers trim blanks and then require std::from_chars to consume every
 * remaining character.
 */
#include "core/Utils/TextUtils.h"

#include <algorithm>
#include <charconv>

namespace ostrella {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The C locale's white space: IsBlank's and the vertical tab and the form feed.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Strips matching characters from both ends without copying; the view still points into the
// caller's text.
std::string_view TrimBlanks(std::string_view text, bool (*is_blank)(char) = IsBlank) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The whole text as hexadecimal digits; none when it is empty, holds anything else (a sign,
// a prefix, a blank) or does not fit 32 bits.
std::optional<uint32_t> HexDigitsOnly(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The second byte's range rules out overlong forms, surrogates and code points above U+10FFFF
// (RFC 3629, table 3-7 of the Unicode standard).
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  // Callers must pass at < text.size(), because byte(0) is read before any length check.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // For example, E0 80 80 is refused as an overlong form, because after 0xE0 the second byte
    // must be at least 0xA0.
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(1) < second_low || byte(1) > second_high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

std::string ToLowerCulture(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

std::string ToUpperCulture(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), UpperAscii);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

// Orders by ASCII-folded bytes, then by length, and only then by case. For example, "abc" against
// "ABD" gives -1 at the third byte, "ab" against "ABC" gives -1 by length, and "abc" against "ABC"
// gives -1 because the lower-case letter comes first.
int CompareCulture(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(LowerAscii(a[i]));
    const auto y = static_cast<unsigned char>(LowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Equal but for case: the first difference decides, lower case first.
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return (a[i] >= 'a' && a[i] <= 'z') ? -1 : 1;
  }
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string EscapeInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      // Each byte that starts no valid sequence is written as a backslash, an x and two upper-case
      // hex digits, and scanning resumes at the very next byte, so a lone 0xFF becomes the four
      // characters \xFF.
      out += "\\x" + HexUpper(static_cast<unsigned char>(text[at]), 2);
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

// digits is a minimum width: HexUpper(0x2A, 4) gives "002A", a value wider than digits is never
// cut, and zero gives "0".
std::string HexUpper(uint64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  do {
    out.push_back(kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (static_cast<int>(out.size()) < digits) out.push_back('0');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string ByteCountText(uint64_t bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // Only exact non-zero multiples of 1 MiB use the unit, so 3145728 gives "3 MiB" while 0 and 1500
  // are given in bytes.
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string FormatAddress(uint32_t address) { return "0x" + HexUpper(address, 8); }

std::optional<uint32_t> ParseHex32(std::string_view text) {
  text = TrimBlanks(text);
  // The prefix is optional, but "0x" alone leaves nothing to parse and is refused.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  return HexDigitsOnly(text);
}

std::optional<uint32_t> ParseHexDigits32(std::string_view text) {
  // Unlike ParseHex32, this trims all C-locale white space and accepts no 0x prefix.
  return HexDigitsOnly(TrimBlanks(text, IsSpace));
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  text = TrimBlanks(text);
  // from_chars takes a leading minus but not a plus, so the plus is removed here; values outside
  // int64_t fail with result_out_of_range.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars would take a second sign after the one just removed.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace ostrella
