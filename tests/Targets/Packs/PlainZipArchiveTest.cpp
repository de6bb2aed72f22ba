// Our own reading of plain ZIP archives against libzip's: for every archive, whatever either
// makes of it, the two give the same entries, bytes and failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/Targets/Packs/PlainZipArchive.h"
#include "core/Targets/Packs/ZipArchive.h"
#include "core/Utils/CommonUtils.h"
#include "tests/Targets/Packs/TestPacks.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Both readers take a little-endian value, the byte order of every ZIP field, at a byte offset
// from the start of the archive.
uint32_t Get32(const Bytes& bytes, size_t at) { return CommonUtils::U32le(bytes, at); }
uint16_t Get16(const Bytes& bytes, size_t at) { return CommonUtils::U16le(bytes, at); }
using test::PutLe16;
using test::PutLe32;
// A 32-bit field of the archive made larger or smaller by `delta`.
void Shift32(Bytes& bytes, size_t at, int32_t delta) {
  // The sum wraps modulo 2^32, so a delta of -20 lowers the field by twenty and a field of 0
  // shifted by -1 becomes 0xFFFFFFFF.
  PutLe32(bytes, at, Get32(bytes, at) + static_cast<uint32_t>(delta));
}

// Where the records of an archive without a comment lie.
struct Layout {
  // The end record is taken as the last 22 bytes, which holds only while the archive has no
  // comment, so a case that appends bytes must build its Layout before appending. Offset 16 of
  // that record gives where the central directory starts, and offset 10 gives the total entry
  // count.
  explicit Layout(const Bytes& zip) : end(zip.size() - 22) {
    size_t at = Get32(zip, end + 16);
    for (uint16_t i = 0; i < Get16(zip, end + 10); ++i) {
      headers.push_back(at);
      // Offset 42 of a central header holds the offset of its entry's local header.
      locals.push_back(Get32(zip, at + 42));
      // A central header is 46 fixed bytes followed by a name, an extra field and a comment, whose
      // lengths sit at offsets 28, 30 and 32. For "b.txt" with no extra field or comment, the next
      // header starts 51 bytes later.
      at += 46 + Get16(zip, at + 28) + Get16(zip, at + 30) + Get16(zip, at + 32);
    }
  }
  size_t end;
  std::vector<size_t> headers;  // central directory headers, in entry order
  std::vector<size_t> locals;   // local headers
};

// Entry 0 deflated text, 1 stored binary (so that tests can damage its bytes), 2 deflated with a
// DOS-made path, 3 and 4 short stored texts with names of one length.
Bytes SampleArchive(const fs::path& folder) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "<device Dname=\"STM32F" + std::to_string(i) + "\"/>\n";
  Bytes binary(3000);
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 7919 >> 3);
  const fs::path path = folder / "sample.zip";
  test::WriteZip(path, {{"Keil.Sample_DFP.pdsc", test::Bytes(text)},
                        {"Flash/Sample.FLM", binary, true},
                        {"Doc\\Read:me.txt", test::Bytes(text.substr(0, 900)), false, false},
                        {"b.txt", test::Bytes("bbbb"), true},
                        {"a.txt", test::Bytes("aaaa"), true}});
  // The test works on the bytes as written to disk, so every case changes its own fresh copy of
  // the same archive.
  return test::ReadFileBytes(path);
}

// One way of changing the sample archive. change edits the bytes in place before they are written
// back, and plain says whether PlainZipArchive::Open must accept the result; libzip and our reader
// must agree either way.
struct Case {
  const char* name;
  std::function<void(Bytes&)> change;
  bool plain;  // whether our own reader opens it
};

// Cases with plain true keep an archive our reader still opens, though single entries may fail to
// read; those with plain false must be refused by it. locals[1] + 30 + 16 is entry 1's data: a
// 30-byte local header plus the 16-byte name "Flash/Sample.FLM", counting on no local extra field.
const Case kCases[] = {
    {"as written", [](Bytes&) {}, true},
    {"with a comment",
     [](Bytes& zip) {
       // Offset 20 of the end record is the comment length. The Layout is taken before the five
       // bytes are appended, because afterwards the record no longer sits 22 bytes from the end.
       PutLe16(zip, Layout(zip).end + 20, 5);
       zip.insert(zip.end(), {'n', 'o', 't', 'e', '!'});
     },
     true},
    {"damaged stored bytes", [](Bytes& zip) { zip[Layout(zip).locals[1] + 30 + 16 + 100] ^= 0x55; },
     true},
    {"a wrong CRC", [](Bytes& zip) { PutLe32(zip, Layout(zip).headers[0] + 16, 0x12345678); },
     true},
    {"deflated bytes cut short", [](Bytes& zip) { Shift32(zip, Layout(zip).headers[0] + 20, -20); },
     true},
    {"a size larger than the data gives",
     [](Bytes& zip) { Shift32(zip, Layout(zip).headers[0] + 24, +1); }, true},
    {"a size smaller than the data gives",
     [](Bytes& zip) { Shift32(zip, Layout(zip).headers[0] + 24, -1); }, true},
    {"a stored size that differs from the stored bytes",
     [](Bytes& zip) { Shift32(zip, Layout(zip).headers[3] + 20, -1); }, true},
    {"an encrypted entry", [](Bytes& zip) { zip[Layout(zip).headers[0] + 8] |= 0x01; }, true},
    {"another compression method",
     [](Bytes& zip) { PutLe16(zip, Layout(zip).headers[0] + 10, 12); }, true},
    {"a damaged local header", [](Bytes& zip) { zip[Layout(zip).locals[2]] = 'Q'; }, true},
    {"a local header longer than its entry",
     [](Bytes& zip) { PutLe16(zip, Layout(zip).locals[3] + 26, 0x7000); }, true},
    {"bytes after the end record", [](Bytes& zip) { zip.push_back(0); }, false},
    {"a comment longer than the file", [](Bytes& zip) { PutLe16(zip, Layout(zip).end + 20, 9); },
     false},
    {"bytes before the archive", [](Bytes& zip) { zip.insert(zip.begin(), 64, 'x'); }, false},
    {"a second end record inside an entry",
     [](Bytes& zip) {
       // The end record's four signature bytes are written into entry 1's stored data, where a
       // reader that scans for that signature can find a second one.
       const size_t data = Layout(zip).locals[1] + 30 + 16;
       const uint8_t record[] = {'P', 'K', 5, 6};
       std::copy(std::begin(record), std::end(record), zip.begin() + static_cast<long>(data));
     },
     false},
    {"a ZIP64 size", [](Bytes& zip) { PutLe32(zip, Layout(zip).headers[0] + 20, 0xFFFFFFFF); },
     false},
    {"one entry fewer than the directory holds",
     [](Bytes& zip) {
       const size_t end = Layout(zip).end;
       // Offsets 8 and 10 hold the entries on this disk and in total. Both drop from 5 to 4, so
       // they agree with each other but not with the five headers in the directory.
       PutLe16(zip, end + 8, 4);
       PutLe16(zip, end + 10, 4);
     },
     false},
    {"a directory that starts elsewhere",
     [](Bytes& zip) { Shift32(zip, Layout(zip).end + 16, -1); }, false},
    {"another disk", [](Bytes& zip) { PutLe16(zip, Layout(zip).end + 4, 1); }, false},
    {"a name twice", [](Bytes& zip) { zip[Layout(zip).headers[4] + 46] = 'b'; }, false},
    {"a name with a byte above ASCII", [](Bytes& zip) { zip[Layout(zip).headers[3] + 46] = 0xC4; },
     false},
    {"a name given again in UTF-8",
     [](Bytes& zip) {
       // The last twelve bytes of the first entry's name become an extra field that names the
       // entry anew, for the eight bytes left.
       const size_t header = Layout(zip).headers[0];
       // The name and the extra field together, 8 + 12 bytes, still span the 20 bytes of
       // "Keil.Sample_DFP.pdsc".
       PutLe16(zip, header + 28, 8);
       PutLe16(zip, header + 30, 12);
       const size_t extra = header + 46 + 8;
       // The field is a 2-byte id and a 2-byte data length, then 8 data bytes: a version byte of
       // 1, the CRC-32 of the 8 name bytes left in the header, and the new name "xyz" (4 + 1 + 4 +
       // 3 = 12).
       PutLe16(zip, extra, 0x7075);
       PutLe16(zip, extra + 2, 8);
       zip[extra + 4] = 1;
       // crc32_z seeded with 0 gives the CRC of "Keil.Sam", the name as it now stands in the
       // header.
       PutLe32(zip, extra + 5, static_cast<uint32_t>(crc32_z(0, zip.data() + header + 46, 8)));
       zip[extra + 9] = 'x';
       zip[extra + 10] = 'y';
       zip[extra + 11] = 'z';
     },
     false},
    {"a name with a NUL", [](Bytes& zip) { zip[Layout(zip).headers[3] + 47] = 0; }, false},
    {"a name with a control character", [](Bytes& zip) { zip[Layout(zip).headers[3] + 47] = 1; },
     false},
    {"a name with a tab", [](Bytes& zip) { zip[Layout(zip).headers[3] + 47] = '\t'; }, true},
    {"not an archive", [](Bytes& zip) { zip.assign(100, 'z'); }, false},
    {"an empty file", [](Bytes& zip) { zip.clear(); }, false},
};

// Lets gtest name a failing case by its name rather than by the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PlainZipArchiveTest : public testing::TestWithParam<Case> {};

TEST_P(PlainZipArchiveTest, GivesWhatLibzipGives) {
  test::TempDir dir;
  Bytes zip = SampleArchive(dir.Path());
  GetParam().change(zip);
  const fs::path path = dir.Path() / "changed.zip";
  // The changed bytes go to a new file because both readers open a path.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));

  // Only here is our reader asked directly whether it accepts the archive; the transcripts below
  // must match whatever it decided.
  EXPECT_EQ(PlainZipArchive::Open(path).has_value(), GetParam().plain);
  const std::string general = test::ZipTranscript(path, ZipReading::LibzipOnly);
  // With PlainFirst our reader may take the archive, so this equality holds its entries, bytes and
  // failures to libzip's exactly.
  EXPECT_EQ(test::ZipTranscript(path, ZipReading::PlainFirst), general);
  // Only the unchanged archive must read with no "failed" in its transcript. That keeps the
  // equality above from being met by both readers failing on everything.
  if (std::string(GetParam().name) == "as written") {
    EXPECT_EQ(general.find("failed"), std::string::npos) << general;
  }
}

// gtest test names allow only letters and digits, so each case name keeps just those; "a name with
// a NUL" becomes "anamewithaNUL".
INSTANTIATE_TEST_SUITE_P(Archives, PlainZipArchiveTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                           std::string name;
                           for (const char* c = param.param.name; *c != '\0'; ++c) {
                             // The cast keeps bytes above 127 from reaching isalnum as negative
                             // values, which it does not accept.
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace ostrella
