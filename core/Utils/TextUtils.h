#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrella {

// Case mapping "with the user's current culture". We deliberately map only the ASCII
// letters: names, extensions and operation words are ASCII, and a culture-dependent rule
// would let a Turkish locale turn ".BIN" into ".bın" and break every comparison.
// Bytes outside ASCII (UTF-8 sequences) pass through unchanged.
std::string ToLowerCulture(std::string_view text);
std::string ToUpperCulture(std::string_view text);

// Ordinal comparison ignoring case letter by letter (ASCII folding), no culture involved.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The text order used for every sorted list shown to the user (target names, catalogue
// entries, chooser rows): letters compare without regard to case first, and only where
// two texts are otherwise equal does lower case sort before upper case; bytes outside ASCII
// compare by their UTF-8 value. Returns <0, 0 or >0. Stable sorts use it as "less".
int CompareCulture(std::string_view a, std::string_view b);
struct CultureLess {
  bool operator()(std::string_view a, std::string_view b) const { return CompareCulture(a, b) < 0; }
};

// Whether the text is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF), the form every text the system writes must have.
bool IsValidUtf8(std::string_view text);
// The length of the well-formed UTF-8 sequence that starts at `at` (before the text's end), or
// 0 when the byte there starts none.
size_t Utf8SequenceLength(std::string_view text, size_t at);
// The text as it can be shown: well-formed UTF-8 sequences as they stand, every other byte as
// "\xHH" (two upper-case digits).
std::string EscapeInvalidUtf8(std::string_view text);

// "0x" and eight upper-case hexadecimal digits: the form of addresses in user-facing texts.
std::string FormatAddress(uint32_t address);
// Upper-case hexadecimal with at least `digits` digits, no prefix.
std::string HexUpper(uint64_t value, int digits);

// A size for a message: "N MiB" when it is a whole number of MiB, else "N bytes".
std::string ByteCountText(uint64_t bytes);

// A hexadecimal number with an optional "0x"/"0X" prefix and surrounding blanks;
// none when the text is empty, holds anything else, or does not fit 32 bits.
std::optional<uint32_t> ParseHex32(std::string_view text);
// Hexadecimal digits alone, no prefix, with the C locale's white space (space, '\t' to '\r')
// at either end; none when the text is empty, holds anything else, or does not fit 32 bits.
std::optional<uint32_t> ParseHexDigits32(std::string_view text);
// A decimal integer with an optional sign and surrounding blanks; none when invalid.
std::optional<int64_t> ParseDecimal(std::string_view text);

}  // namespace ostrella
