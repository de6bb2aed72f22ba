/*
 * These tests save a byte image at a base address with IntelHexWriter and check the exact Intel
 * HEX text that lands on disk. They cover record splitting at 16 bytes, extended address records
 * at each 64 KiB step, and CRLF line ends. They also check that empty data is refused, that a
 * failed save leaves the folder as it was, and that saving through a symbolic link updates the
 * linked file. Round trips through IntelHexParser confirm that start address and bytes come back
 * unchanged.
 */
#include "shared/IntelHexWriter.h"

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Utils/Exceptions.h"
#include "shared/IntelHexParser.h"
#include "shared/TextFile.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

std::string ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps each "\r\n" as written, so Save can compare line ends byte for byte.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

Bytes Sequence(uint8_t first, size_t count) {
  Bytes bytes(count);
  // Values wrap modulo 256, so Sequence(250, 8) ends with 0x00 and 0x01.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

class IntelHexWriterTest : public ::testing::Test {
 protected:
  std::string Save(uint32_t base, const Bytes& data) {
    IntelHexWriter().SaveToHexFile(base, data, path_);
    return ReadFile(path_);
  }
  Lines SaveLines(uint32_t base, const Bytes& data) {
    IntelHexWriter().SaveToHexFile(base, data, path_);
    // Unlike Save, the expected values built from these lines carry no line ends.
    return TextFile::ReadAllLines(path_);
  }
  // Nothing but the target may be left in the folder: no temporary file after a save.
  std::vector<std::filesystem::path> FolderContents() const {
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
      entries.push_back(entry.path().filename());
    }
    return entries;
  }

  test::TempDir dir_;
  // This member follows dir_ because members are initialised in declaration order, so dir_ already
  // exists when its Path is read.
  std::filesystem::path path_ = dir_.Path() / "out.hex";
};

TEST_F(IntelHexWriterTest, ThreeBytesGiveExactlyThreeCrLfLines) {
  // Each checksum is the two's complement of the byte sum. For the address record,
  // 02+00+00+04+08+00 = 0x0E gives F2. For the data record, 03+00+00+00+01+02+03 = 0x09 gives F7.
  EXPECT_EQ(Save(0x08000000, {0x01, 0x02, 0x03}),
            ":020000040800F2\r\n:03000000010203F7\r\n:00000001FF\r\n");
  EXPECT_EQ(FolderContents(), std::vector<std::filesystem::path>{"out.hex"});
}

TEST_F(IntelHexWriterTest, SeventeenBytesGiveAFullAndAOneByteRecord) {
  Bytes data(16, 0xAB);
  data.push_back(0xCD);
  // Each data record holds at most 16 bytes, so the 17th byte gets its own record at offset
  // 0x0010.
  EXPECT_EQ(SaveLines(0, data),
            (Lines{":020000040000FA", ":10000000ABABABABABABABABABABABABABABABAB40",
                   ":01001000CD22", ":00000001FF"}));
}

TEST_F(IntelHexWriterTest, NewAddressRecordAtEachSixtyFourKibChange) {
  // The second 16-byte chunk starts at 0x08010000, which crosses into a new 64 KiB block and so
  // needs upper address 0801.
  EXPECT_EQ(
      SaveLines(0x0800FFF0, Sequence(0, 32)),
      (Lines{":020000040800F2", ":10FFF000000102030405060708090A0B0C0D0E0F89", ":020000040801F1",
             ":10000000101112131415161718191A1B1C1D1E1F78", ":00000001FF"}));
  // Not aligned to 16: the second chunk runs past 0xFFFF inside one record, and the next
  // address record comes only with the chunk that starts in the new 64 KiB.
  const Lines lines = SaveLines(0x0800FFE8, Sequence(0, 48));
  // The chunks start at 0xFFE8, 0xFFF8 and 0x10008. The second runs up to 0x08010007 within one
  // record, and only the third, at offset 0008, is preceded by 0801.
  EXPECT_EQ(lines, (Lines{":020000040800F2", ":10FFE800000102030405060708090A0B0C0D0E0F91",
                          ":10FFF800101112131415161718191A1B1C1D1E1F81", ":020000040801F1",
                          ":10000800202122232425262728292A2B2C2D2E2F70", ":00000001FF"}));
  const HexImage back = IntelHexParser().ParseHexFile(lines);
  EXPECT_EQ(back.StartAddress, 0x0800FFE8u);
  EXPECT_EQ(back.Data, Sequence(0, 48));
}

TEST_F(IntelHexWriterTest, BaseZeroStartsWithAnAddressRecord) {
  EXPECT_EQ(SaveLines(0, {0x42}).front(), ":020000040000FA");
}

TEST_F(IntelHexWriterTest, EmptyDataFailsBeforeTouchingTheDisk) {
  try {
    Save(0x08000000, {});
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.Message(), "数据不能为空");
  }
  // An empty image must be refused before the target file is created.
  EXPECT_FALSE(std::filesystem::exists(path_));
  WriteFile(path_, "previous");
  EXPECT_THROW(Save(0x08000000, {}), ArgumentError);
  // A file already in place must keep its old contents when the save is refused.
  EXPECT_EQ(ReadFile(path_), "previous");
}

TEST_F(IntelHexWriterTest, ReplacesAPreviousFileWhole) {
  // The old file is far longer than the output, so any leftover tail would show in the comparison.
  WriteFile(path_, std::string(10000, 'x'));
  EXPECT_EQ(Save(0x20000000, {0x7F}), ":020000042000DA\r\n:010000007F80\r\n:00000001FF\r\n");
  EXPECT_EQ(FolderContents(), std::vector<std::filesystem::path>{"out.hex"});
}

TEST_F(IntelHexWriterTest, FailedSaveNamesThePathAndLeavesNoTrace) {
  // A folder in the target's place cannot be replaced by a file; what was there stays.
  std::filesystem::create_directory(path_);
  WriteFile(path_ / "keep.txt", "keep");
  try {
    Save(0x08000000, {1, 2, 3});
    FAIL();
  } catch (const IoError& e) {
    // The error message must name the target so the user can tell which save failed.
    EXPECT_NE(e.Message().find("out.hex"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(ReadFile(path_ / "keep.txt"), "keep");
  EXPECT_EQ(FolderContents(), std::vector<std::filesystem::path>{"out.hex"});

  const auto missing = dir_.Path() / "no such folder" / "out.hex";
  EXPECT_THROW(IntelHexWriter().SaveToHexFile(0, Bytes{1}, missing), IoError);
  // The writer must not create missing parent folders.
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

#ifndef _WIN32
// "latest.hex" pointing at the build's file: the user means that file.
TEST_F(IntelHexWriterTest, SavingThroughASymbolicLinkReplacesTheFileItPointsTo) {
  namespace fs = std::filesystem;
  const fs::path build = dir_.Path() / "build" / "v1.hex";
  fs::create_directories(build.parent_path());
  WriteFile(build, "old image");
  // This unusual mode lets the test check that the linked file keeps its permissions after being
  // replaced.
  fs::permissions(build, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("build/v1.hex", path_);

  const std::string written = Save(0x08000000, {1, 2, 3});
  EXPECT_EQ(written, ":020000040800F2\r\n:03000000010203F7\r\n:00000001FF\r\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path_)));
  EXPECT_EQ(ReadFile(build), written);
  EXPECT_EQ(fs::status(build).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Only v1.hex may remain beside the link target, so no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(build.parent_path()), fs::directory_iterator()),
            1);
}
#endif

TEST_F(IntelHexWriterTest, ReadsBackToTheSameImage) {
  // A fixed seed makes any failing size and base repeat on every run.
  std::mt19937 random(20240613);
  const uint32_t bases[] = {0, 0x08000000, 0x0800FFF1, 0x2000FFFF, 0xFFFF0000, 0xFFFFFFF0};
  for (const uint32_t base : bases) {
    // Sizes across record and 64 KiB edges, never running past 0xFFFFFFFF.
    for (const size_t wanted : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{70001}}) {
      // Sizes are clamped so the image ends at 0xFFFFFFFF. For base 0xFFFFFFF0, 0x100000000 − base
      // = 16, so the sizes 17 and 70001 both become 16.
      const auto size = static_cast<size_t>(std::min<uint64_t>(wanted, 0x100000000 - base));
      Bytes data(size);
      for (auto& byte : data) byte = static_cast<uint8_t>(random());
      IntelHexWriter().SaveToHexFile(base, data, path_);
      const HexImage back = IntelHexParser().ParseHexFile(TextFile::ReadAllLines(path_));
      EXPECT_EQ(back.StartAddress, base);
      EXPECT_EQ(back.Data, data) << "base " << base << " size " << size;
    }
  }
}

}  // namespace
}  // namespace ostrella
