/*
 * Checks that the plain reader either declines a text or reads exactly what the general reader
 * reads, and that TargetIndexJson::Read always ends as the general reader does. Each read is
 * reduced to an Outcome: a thrown Exception's text, a null, or the version with every entry in
 * order. Outcomes are then compared whole. Fixed cases cover the form the plain reader must accept
 * and the texts it must decline. Generated cases cover every truncation and every single-byte
 * change of a written catalogue. A 300-device catalogue that the writer produced must read back
 * field for field.
 */
#include "shared/PlainTargetIndexJson.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/Utils/Exceptions.h"
#include "shared/TargetIndexJson.h"

namespace ostrella {
namespace {

// What a reader made of a text, in a form that compares whole: the failure's text, or none for
// the null, or the version and every entry in catalogue order.
struct Outcome {
  // Non-empty only when the reader threw; the other fields then keep their defaults, so two
  // failures are equal exactly when their texts are.
  std::string failure;
  bool null = false;
  int32_t version = 0;
  std::vector<DeviceMap::Entry> entries;

  // Memberwise equality, so entries must match in order as well as in content.
  bool operator==(const Outcome&) const = default;
};

// Found by gtest to print an Outcome in a failed expectation. It prints device names only, so two
// outcomes that differ only in a device field print alike.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  if (!outcome.failure.empty()) {
    *out << "failure \"" << outcome.failure << "\"";
    return;
  }
  if (outcome.null) {
    *out << "null";
    return;
  }
  *out << "version " << outcome.version << ", devices";
  for (const auto& [name, device] : outcome.entries) *out << " \"" << name << "\"";
}

// An empty optional gives null with version 0 and no entries, which is distinct from an empty
// catalogue read as `{}`.
Outcome OutcomeOf(const std::optional<TargetIndex>& index) {
  Outcome outcome;
  outcome.null = !index;
  if (index) {
    outcome.version = index->Version;
    // Copied in the map's iteration order, so a reader that reorders devices yields an unequal
    // Outcome.
    outcome.entries.assign(index->Devices.begin(), index->Devices.end());
  }
  return outcome;
}

// `read` is any callable taking the text and returning an optional TargetIndex. Only Exception
// becomes a failure Outcome; any other exception escapes and fails the test.
template <typename Reader>
Outcome OutcomeOf(Reader read, std::string_view text) {
  try {
    return OutcomeOf(read(text));
  } catch (const Exception& e) {
    Outcome failed;
    failed.failure = e.what();
    return failed;
  }
}

// The reference every other reader is judged against.
Outcome General(std::string_view text) {
  return OutcomeOf(&TargetIndexJson::ReadWithGeneralParser, text);
}

// The property every text must have: the plain reader declines it or reads what the general
// reader reads, and Read, whichever way it goes, gives the general reader's outcome.
void ExpectSameAsGeneral(std::string_view text, bool expect_plain) {
  // The plain reader never throws here: it gives a value or declines with nullopt.
  const std::optional<TargetIndex> plain = PlainTargetIndexJson::Read(text);
  EXPECT_EQ(plain.has_value(), expect_plain);
  const Outcome general = General(text);
  if (plain) {
    // Compared only when the plain reader accepted; a declined text has no plain result to check.
    EXPECT_EQ(OutcomeOf(plain), general);
  }
  // Checked on every text, so Read must match the general reader whether it took the plain path or
  // fell back.
  EXPECT_EQ(OutcomeOf(&TargetIndexJson::Read, text), general);
}

// `memories` takes that many of the three kinds in order; for example, 2 gives IROM1 and IRAM1.
DeviceInfo Device(const std::string& name, int memories) {
  DeviceInfo device;
  device.DeviceName = name;
  device.Vendor = "STMicroelectronics";
  device.Family = "STM32F1 Series";
  device.SubFamily = "STM32F103";
  device.PackFileName = "Keil.STM32F1xx_DFP.2.4.1.pack";
  device.Core = "Cortex-M3";
  device.CoreVersion = "r1p1";
  device.Mpu = true;
  device.Endian = "Little-endian";
  device.Clock = "72000000";
  const MemoryInfo kinds[] = {{"IROM1", "0x08000000", "0x00080000", true, true, "Flash"},
                              {"IRAM1", "0x20000000", "0x00010000", false, true, "RAM"},
                              {"IRAM2", "0x10000000", "0x00008000", false, false, "RAM"}};
  device.Memories.assign(kinds, kinds + memories);
  return device;
}

// The second name holds a quote and non-ASCII bytes, so the written text carries escapes and
// multibyte sequences for the readers to handle.
std::string SmallCatalogue() {
  TargetIndex index;
  index.Devices.Set("STM32F103RC", Device("STM32F103RC", 2));
  index.Devices.Set("器件\"一\"", Device("器件\"一\"", 1));
  return TargetIndexJson::Write(index);
}

struct Case {
  const char* what;
  std::string text;
};

// Texts in the plain form: each read by the plain reader, to the general reader's result.
TEST(PlainTargetIndexJsonTest, ReadsThePlainFormAsTheGeneralReaderDoes) {
  const Case cases[] = {
      {"as written", SmallCatalogue()},
      {"byte-order mark", "\xEF\xBB\xBF" + SmallCatalogue()},
      {"empty", "{}"},
      {"empty parts", R"({"devices":{"A":{"memories":[{},{}]},"B":{}}})"},
      {"whitespace everywhere",
       " \t\r\n{ \"version\" : 1 ,\n\"devices\" :\t{ \"A\" : { \"vendor\" : \"V\" , \"fpu\" : true "
       ", \"memories\" : [ { \"id\" : \"M\" , \"startup\" : false } , { } ] } } } \r\n"},
      {"escapes", R"({"devices":{"\"a\\b\/c\bd\fe\nf\rg\th\"":{"vendor":"\\",)"
                  R"("family":"long text before an escape \n and long text after it",)"
                  R"("core":"\t","clock":"\/\/\/\/\/\/\/\/\/\/\/\/"}}})"},
      {"escaped property names",
       R"({"devices":{"A":{"vend\/or":"x","vendor":"y","memories":[{"\"id\"":"z"}]}}})"},
      {"multibyte text",
       "{\"devices\":{\"\xE4\xB8\xAD\xE6\x96\x87\":{\"vendor\":\"\xC2\x80\xDF\xBF\xE0\xA0\x80"
       "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\",\"family\":"
       "\"\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\",\"core\":\"\\n\xC3\xA9\","
       "\"clock\":\"\x7F\"}}}"},
      {"repeated properties",
       R"({"version":3,"devices":{"X":{}},"version":4,"devices":{"A":{"vendor":"V1","fpu":true,)"
       R"("memories":[{"id":"first"}],"vendor":"V2","fpu":false,"memories":[{"id":"M","id":"N"}]}}})"},
      {"repeated device names keep the first place",
       R"({"devices":{"A":{"vendor":"1"},"B":{},"A":{"vendor":"2"},"C":{},"B":{"core":"x"}}})"},
      {"unknown properties with plain values",
       R"({"x":"s","y":true,"devices":{"A":{"other":false,"id":"not here","memories":[)"
       R"({"z":"q","memories":"not here","vendor":true}]}},"vendor":"not here","z":false})"},
      {"older flat form", R"({"STM32F103ZE":"Keil.STM32F1xx_DFP.pack"})"},
      {"empty names", R"({"":"","devices":{"":{"":"","deviceName":""}}})"},
      {"negative zero", R"({"version":-0})"},
      {"smallest version", R"({"version":-2147483648})"},
      {"largest version", R"({"version":2147483647})"},
  };
  // SCOPED_TRACE names the failing case, since all cases share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameAsGeneral(c.text, true);
  }
}

// Every text outside the plain form, valid or not, is left to the general reader.
TEST(PlainTargetIndexJsonTest, DeclinesEveryOtherText) {
  const Case cases[] = {
      {"nothing", ""},
      {"only space", " \n"},
      {"null root", "null"},
      {"null root in space", " null \n"},
      {"null root after a byte-order mark", "\xEF\xBB\xBFnull"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}"},
      {"null version", R"({"version":null})"},
      {"null devices", R"({"devices":null})"},
      {"null device", R"({"devices":{"A":null,"B":{}}})"},
      {"null text", R"({"devices":{"A":{"vendor":null}}})"},
      {"null flag", R"({"devices":{"A":{"mpu":null}}})"},
      {"null memories", R"({"devices":{"A":{"memories":null}}})"},
      {"null memory", R"({"devices":{"A":{"memories":[null,{"id":"M"}]}}})"},
      {"null memory text", R"({"devices":{"A":{"memories":[{"type":null}]}}})"},
      {"null unknown", R"({"x":null})"},
      {"\\u escape in a text", R"({"devices":{"A":{"vendor":"\u0041"}}})"},
      {"\\u escape in a name", R"({"devices":{"\u4e2d":{}}})"},
      {"\\u escape in a property name", R"({"vers\u0069on":5})"},
      {"unknown escape", R"({"x":"\x"})"},
      {"backslash at the end", "{\"x\":\"\\"},
      {"raw tab", "{\"x\":\"a\tb\"}"},
      {"raw control", "{\"x\":\"\x01\"}"},
      {"raw nul", std::string("{\"x\":\"") + '\0' + "\"}"},
      {"lone continuation byte", "{\"x\":\"\x80\"}"},
      {"overlong two bytes", "{\"x\":\"\xC0\x80\"}"},
      {"overlong two bytes, C1", "{\"x\":\"\xC1\xBF\"}"},
      {"overlong three bytes", "{\"x\":\"\xE0\x9F\xBF\"}"},
      {"surrogate", "{\"x\":\"\xED\xA0\x80\"}"},
      {"overlong four bytes", "{\"x\":\"\xF0\x8F\xBF\xBF\"}"},
      {"above U+10FFFF", "{\"x\":\"\xF4\x90\x80\x80\"}"},
      {"no such lead byte", "{\"x\":\"\xF5\x80\x80\x80\"}"},
      {"byte FF", "{\"devices\":{\"A\":{\"vendor\":\"long text then \xFF\"}}}"},
      {"sequence cut by the quote", "{\"x\":\"\xE4\xB8\"}"},
      {"sequence cut by the end", "{\"x\":\"\xE4\xB8"},
      {"lead byte then ASCII", "{\"x\":\"\xC3(\"}"},
      {"fraction", R"({"version":1.0})"},
      {"exponent", R"({"version":1e2})"},
      {"capital exponent", R"({"version":1E2})"},
      {"leading zero", R"({"version":01})"},
      {"lone minus", R"({"version":-})"},
      {"plus", R"({"version":+1})"},
      {"just too large", R"({"version":2147483648})"},
      {"just too small", R"({"version":-2147483649})"},
      {"many digits", R"({"version":123456789012345678901234567890})"},
      {"2^64 + 5", R"({"version":18446744073709551621})"},
      {"string version", R"({"version":"1"})"},
      {"flag version", R"({"version":true})"},
      {"number for an unknown property", R"({"x":5})"},
      {"number for a text", R"({"devices":{"A":{"memories":[{"start":256}]}}})"},
      {"string for a flag", R"({"devices":{"A":{"fpu":"true"}}})"},
      {"array for an unknown property", R"({"extra":[1,2]})"},
      {"object for an unknown device property", R"({"devices":{"A":{"x":{"memories":[1]}}}})"},
      {"object for an unknown memory property",
       R"({"devices":{"A":{"memories":[{"z":{"a":[true]}}]}}})"},
      {"array for devices", R"({"devices":[]})"},
      {"string for a device", R"({"devices":{"A":"x"}})"},
      {"object for memories", R"({"devices":{"A":{"memories":{}}}})"},
      {"number for a memory", R"({"devices":{"A":{"memories":[3]}}})"},
      {"string for a memory", R"({"devices":{"A":{"memories":[{"id":"M"},"x"]}}})"},
      {"array root", "[]"},
      {"number root", "5"},
      {"string root", "\"x\""},
      {"second value", R"({"version":1} {})"},
      {"trailing comma", R"({"version":1,})"},
      {"trailing letter", "{}x"},
      {"word run on", R"({"x":truefalse})"},
      {"capital word", R"({"x":True})"},
      {"comment", "{/* */}"},
      {"single quotes", "{'x':'y'}"},
      {"missing colon", R"({"x" "y"})"},
      {"missing comma", R"({"x":"y" "z":"w"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameAsGeneral(c.text, false);
  }
}

// A file cut short anywhere is never taken for a catalogue.
TEST(PlainTargetIndexJsonTest, DeclinesEveryTruncatedCatalogue) {
  const std::string text = SmallCatalogue();
  // Every strict prefix, from the empty text up to one byte short; the whole text is never tried
  // here.
  for (size_t length = 0; length < text.size(); ++length) {
    SCOPED_TRACE(length);
    // Only the plain reader is checked: any prefix it accepts would be a catalogue missing its
    // end.
    EXPECT_FALSE(PlainTargetIndexJson::Read(std::string_view(text).substr(0, length)));
  }
}

// One byte of a catalogue changed into each of the bytes that matter to a reader, everywhere.
TEST(PlainTargetIndexJsonTest, AnyChangedByteReadsAsTheGeneralReaderReadsIt) {
  const std::string catalogue = SmallCatalogue();
  // Structural characters, escape starters, number characters, controls, a lone continuation byte,
  // a multibyte lead byte and a byte that is never valid in UTF-8.
  const char replacements[] = {' ', '"', '\\', '/', 'n', 'u',    '0',    '-',    '.',    ',',
                               ':', '{', '}',  '[', ']', '\x01', '\x7F', '\x80', '\xE4', '\xFF'};
  for (size_t at = 0; at < catalogue.size(); ++at) {
    for (const char replacement : replacements) {
      std::string text = catalogue;
      text[at] = replacement;
      const std::optional<TargetIndex> plain = PlainTargetIndexJson::Read(text);
      // A declined text needs no check; only what the plain reader accepts must match the general
      // reader.
      if (!plain) continue;
      // ASSERT stops at the first mismatch instead of reporting for every remaining position and
      // byte.
      ASSERT_EQ(OutcomeOf(plain), General(text)) << "byte " << at << " made " << int(replacement);
    }
  }
}

TEST(PlainTargetIndexJsonTest, ReadsAWrittenCatalogueBackWhole) {
  TargetIndex index;
  // The names alternate between a non-ASCII prefix and an ASCII one. Memories run through 0 to 3,
  // so some arrays are empty. Every seventh family needs escapes and a four-byte sequence, and
  // every eleventh core version is empty.
  for (int i = 0; i < 300; ++i) {
    const std::string name = (i % 3 == 0 ? "器件-" : "STM32F4") + std::to_string(i);
    DeviceInfo device = Device(name, i % 4);
    device.Fpu = i % 2 == 0;
    device.Mpu = i % 5 != 0;
    if (i % 7 == 0) device.Family = "Family \"quoted\" \\ back\nslash\t/ 中文 \xF0\x9F\x98\x80";
    if (i % 11 == 0) device.CoreVersion.clear();
    index.Devices.Set(name, device);
  }
  const std::string text = TargetIndexJson::Write(index);

  const std::optional<TargetIndex> read = PlainTargetIndexJson::Read(text);
  ASSERT_TRUE(read);
  // The writer always writes version 1, whatever the index held.
  EXPECT_EQ(read->Version, 1);
  EXPECT_EQ(OutcomeOf(read).entries, OutcomeOf(index).entries);
  // Device 3 has the non-ASCII prefix, three memories (3 % 4), Fpu false (odd), Mpu true (3 % 5 !=
  // 0), and the default family and core version.
  EXPECT_EQ(*read->Devices.Find("器件-3"), *index.Devices.Find("器件-3"));
}

// The writer escapes other control characters as \u: such a file is read the general way.
TEST(PlainTargetIndexJsonTest, AWrittenControlCharacterIsLeftToTheGeneralReader) {
  TargetIndex index;
  DeviceInfo device = Device("A", 1);
  device.Clock = "bell\x07";
  index.Devices.Set("A", device);
  const std::string text = TargetIndexJson::Write(index);
  ExpectSameAsGeneral(text, false);
  // The fallback through Read still restores the original byte.
  EXPECT_EQ(TargetIndexJson::Read(text)->Devices.Find("A")->Clock, "bell\x07");
}

}  // namespace
}  // namespace ostrella
