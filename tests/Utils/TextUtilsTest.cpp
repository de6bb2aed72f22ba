/*
 * Checks the text helpers: case mapping and ordering that ignore the locale, hex address
 * formatting, hex and decimal parsing, and UTF-8 validation with its escaped display form.
 */
#include "core/Utils/TextUtils.h"

#include <algorithm>
#include <clocale>
#include <vector>

#include <gtest/gtest.h>

namespace ostrella {
namespace {

TEST(TextUtilsTest, CaseMappingIgnoresTheProcessLocale) {
  // A Turkish locale must not turn the I of ".BIN" into a dotless i.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // The returned pointer may be overwritten by the next setlocale call, so the name is copied
  // before switching.
  const std::string saved = previous ? previous : "C";
  // If this locale is not installed the call fails, the locale stays as it was, and the checks
  // still run.
  std::setlocale(LC_ALL, "tr_TR.UTF-8");
  EXPECT_EQ(ToLowerCulture(".BIN"), ".bin");
  EXPECT_EQ(ToUpperCulture("stm32f103rc"), "STM32F103RC");
  // Restored before the remaining checks, so later tests run in the previous locale.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_EQ(ToLowerCulture("Größe"), "größe");  // bytes outside ASCII pass unchanged
  EXPECT_TRUE(EqualsIgnoreCase("Keil", "KEIL"));
  EXPECT_FALSE(EqualsIgnoreCase("Keil", "Keil2"));
}

TEST(TextUtilsTest, CultureOrderFoldsCaseThenPutsLowerFirst) {
  std::vector<std::string> names{
      "STM32F103ZE", "stm32f103c8", "STM32F103C8", "Acme", "acme", "STM32F10", "b"};
  // A stable sort, so equal keys keep their order; "STM32F10" sorts before "stm32f103c8" as its
  // prefix once case is folded.
  std::stable_sort(names.begin(), names.end(), CultureLess{});
  EXPECT_EQ(names, (std::vector<std::string>{"acme", "Acme", "b", "STM32F10", "stm32f103c8",
                                             "STM32F103C8", "STM32F103ZE"}));
  EXPECT_EQ(CompareCulture("same", "same"), 0);
}

TEST(TextUtilsTest, AddressesFormatAsEightUpperCaseDigits) {
  EXPECT_EQ(FormatAddress(0x08000000), "0x08000000");
  EXPECT_EQ(FormatAddress(0xdeadbeef), "0xDEADBEEF");
  EXPECT_EQ(FormatAddress(0), "0x00000000");
  EXPECT_EQ(HexUpper(0xA, 2), "0A");
  // The width is a minimum: 0x12345 at width 4 still shows all five digits.
  EXPECT_EQ(HexUpper(0x12345, 4), "12345");
}

TEST(TextUtilsTest, HexParsing) {
  struct Case {
    const char* text;
    std::optional<uint32_t> expected;
  };
  const Case cases[] = {
      {"0x8000000", 0x08000000}, {"0X8000000", 0x08000000}, {"8000000", 0x08000000},
      {" 0x20 ", 0x20},          {"ffffffff", 0xFFFFFFFF},  {"100000000", std::nullopt},
      {"", std::nullopt},        {"0x", std::nullopt},      {"0xG1", std::nullopt},
      {"-1", std::nullopt},      {"12 34", std::nullopt},   {"+5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHex32(c.text), c.expected) << c.text;
  // Digits alone: no prefix, but every C white space at either end.
  const Case digits_cases[] = {
      {"\v1f\f", 0x1F},       {"\t\r\n 20 ", 0x20},        {"FFFFFFFF", 0xFFFFFFFF},
      {"0x20", std::nullopt}, {"100000000", std::nullopt}, {" \t ", std::nullopt},
      {"+5", std::nullopt},   {"1 2", std::nullopt},       {"12\xC2\xA0", std::nullopt},
  };
  for (const auto& c : digits_cases) EXPECT_EQ(ParseHexDigits32(c.text), c.expected) << c.text;
  EXPECT_EQ(ParseDecimal(" -12 "), -12);
  EXPECT_EQ(ParseDecimal("+7"), 7);
  EXPECT_EQ(ParseDecimal("7x"), std::nullopt);
  // ParseDecimal accepts one sign and surrounding spaces, but no trailing text and no second sign.
  EXPECT_EQ(ParseDecimal("+-5"), std::nullopt);
}

TEST(TextUtilsTest, Utf8IsCheckedByTheStrictRulesAndEscapedForDisplay) {
  struct Case {
    std::string text;
    bool valid;
    std::string shown;
  };
  const Case cases[] = {
      {"plain.pack", true, "plain.pack"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", true, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
      {"\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},          // U+FFFF is a code point too
      {"Bad\xFF.pack", false, "Bad\\xFF.pack"},
      {"\x80", false, "\\x80"},                             // continuation without a lead
      {"\xC3", false, "\\xC3"},                             // cut short at the end
      {"\xE4\xB8.", false, "\\xE4\\xB8."},                  // cut short before a full stop
      {"\xC0\xAF", false, "\\xC0\\xAF"},                    // overlong "/"
      {"\xE0\x80\xAF", false, "\\xE0\\x80\\xAF"},           // overlong "/" in three bytes
      {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},           // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, "\\xF5\\x80\\x80\\x80"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},  // NUL is a character
  };
  for (const auto& c : cases) {
    // Every invalid byte is shown as \x with two upper-case hex digits, and valid text passes
    // unchanged.
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << EscapeInvalidUtf8(c.text);
    EXPECT_EQ(EscapeInvalidUtf8(c.text), c.shown);
  }
}

}  // namespace
}  // namespace ostrella
