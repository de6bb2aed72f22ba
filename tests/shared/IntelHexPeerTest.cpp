// Cross-checks with independent Intel HEX implementations: GNU objcopy and srec_cat must read
// our files back to the same bytes, and we must read theirs. Each test skips when its tool is
// not installed (scripts/setup installs both).

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Utils/TextUtils.h"
#include "shared/IntelHexParser.h"
#include "shared/IntelHexWriter.h"
#include "shared/TextFile.h"
#include "tests/common/TestData.h"

namespace ostrella {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kObjcopy = "arm-none-eabi-objcopy";
constexpr const char* kSrecCat = "srec_cat";

std::optional<std::filesystem::path> FindTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
#ifdef _WIN32
  constexpr char kSeparator = ';';
  const std::string file = name + ".exe";
#else
  constexpr char kSeparator = ':';
  const std::string& file = name;
#endif
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, kSeparator)) {
    if (folder.empty()) continue;
    const auto candidate = std::filesystem::path(folder) / file;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

#define REQUIRE_TOOL(var, name)                                                            \
  const auto var##_found = FindTool(name);                                                 \
  if (!var##_found) GTEST_SKIP() << name << " is not on PATH (scripts/setup installs it)"; \
  const std::string var = Quote(*var##_found)

std::string Quote(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// Runs a peer tool; its own diagnostics go to a file that the failure message shows.
::testing::AssertionResult RunTool(const std::string& command,
                                   const std::filesystem::path& folder) {
  const auto errors = folder / "tool-errors.txt";
  const int status = std::system((command + " 2> " + Quote(errors)).c_str());
  if (status == 0) return ::testing::AssertionSuccess();
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  return ::testing::AssertionFailure() << command << " exited with " << status << "\n"
                                       << text.str();
}

Bytes ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

struct Segment {
  uint32_t address;
  Bytes bytes;
};

// Pieces of firmware in ascending order with gaps between them; the first starts just below a
// 64 KiB boundary at an odd alignment, and the gaps are wide enough to skip whole segments.
std::vector<Segment> RandomLayout(std::mt19937& random) {
  std::vector<Segment> segments;
  uint64_t address = 0x08000000 + uint64_t{random() % 4} * 0x10000 + 0xFFFF - random() % 200;
  const int count = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < count; ++i) {
    Bytes bytes(200 + random() % 6000);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    segments.push_back({static_cast<uint32_t>(address), std::move(bytes)});
    address += segments.back().bytes.size() + 1 + random() % 90000;
  }
  return segments;
}

// The one image the segments make: from the first byte to the last, gaps as zeros.
Bytes ImageOf(const std::vector<Segment>& segments) {
  const uint32_t start = segments.front().address;
  const auto& last = segments.back();
  Bytes image(last.address - start + last.bytes.size());
  for (const auto& segment : segments) {
    std::copy(segment.bytes.begin(), segment.bytes.end(),
              image.begin() + (segment.address - start));
  }
  return image;
}

constexpr int kLayouts = 12;

// Runs `check` on random layouts drawn from `seed`, each with a folder for its files, until one
// fails fatally.
template <class Check>
void ForEachLayout(unsigned seed, Check check) {
  const test::TempDir dir;
  std::mt19937 random(seed);
  for (int round = 0; round < kLayouts && !::testing::Test::HasFatalFailure(); ++round) {
    SCOPED_TRACE(::testing::Message() << "layout " << round);
    check(RandomLayout(random), dir.Path());
  }
}

// A peer that reads our HEX file into a binary image starting at the file's first byte.
struct ReadingPeer {
  const char* name;
  const char* tool;
  unsigned seed;
  std::string (*command)(const std::string& tool, const std::filesystem::path& hex, uint32_t start,
                         const std::filesystem::path& bin);
};

void PrintTo(const ReadingPeer& peer, std::ostream* os) { *os << peer.name; }

class PeerReadsOurFilesTest : public ::testing::TestWithParam<ReadingPeer> {};

TEST_P(PeerReadsOurFilesTest, ToTheSameBytes) {
  const ReadingPeer& peer = GetParam();
  REQUIRE_TOOL(tool, peer.tool);
  ForEachLayout(
      peer.seed, [&](const std::vector<Segment>& layout, const std::filesystem::path& dir) {
        const Bytes image = ImageOf(layout);
        const uint32_t start = layout.front().address;
        IntelHexWriter().SaveToHexFile(start, image, dir / "ours.hex");
        ASSERT_TRUE(RunTool(peer.command(tool, dir / "ours.hex", start, dir / "back.bin"), dir));
        EXPECT_EQ(ReadBytes(dir / "back.bin"), image);
      });
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerReadsOurFilesTest,
    ::testing::Values(
        ReadingPeer{"objcopy", kObjcopy, 101,
                    [](const std::string& tool, const std::filesystem::path& hex, uint32_t,
                       const std::filesystem::path& bin) {
                      return tool + " -I ihex -O binary " + Quote(hex) + " " + Quote(bin);
                    }},
        // srec_cat checks every checksum; the offset moves the image to the start of the output.
        ReadingPeer{"srec_cat", kSrecCat, 202,
                    [](const std::string& tool, const std::filesystem::path& hex, uint32_t start,
                       const std::filesystem::path& bin) {
                      return tool + " " + Quote(hex) + " -intel -offset -" + FormatAddress(start) +
                             " -o " + Quote(bin) + " -binary";
                    }}),
    [](const ::testing::TestParamInfo<ReadingPeer>& param_info) {
      return std::string(param_info.param.name);
    });

// A peer that writes the segments, each at its address, as the lines of HEX text.
struct WritingPeer {
  const char* name;
  const char* tool;
  unsigned seed;
  void (*write)(const std::string& tool, const std::vector<Segment>& layout,
                const std::filesystem::path& dir, std::vector<std::string>& lines);
};

void PrintTo(const WritingPeer& peer, std::ostream* os) { *os << peer.name; }

class WeReadPeerFilesTest : public ::testing::TestWithParam<WritingPeer> {};

TEST_P(WeReadPeerFilesTest, WithTheirGaps) {
  const WritingPeer& peer = GetParam();
  REQUIRE_TOOL(tool, peer.tool);
  ForEachLayout(peer.seed,
                [&](const std::vector<Segment>& layout, const std::filesystem::path& dir) {
                  std::vector<std::string> lines;
                  ASSERT_NO_FATAL_FAILURE(peer.write(tool, layout, dir, lines));
                  const HexImage parsed = IntelHexParser().ParseHexFile(lines);
                  EXPECT_EQ(parsed.StartAddress, layout.front().address);
                  EXPECT_EQ(parsed.Data, ImageOf(layout));
                });
}

INSTANTIATE_TEST_SUITE_P(
    Peers, WeReadPeerFilesTest,
    ::testing::Values(
        // One file of every segment.
        WritingPeer{"srec_cat", kSrecCat, 303,
                    [](const std::string& tool, const std::vector<Segment>& layout,
                       const std::filesystem::path& dir, std::vector<std::string>& lines) {
                      std::string command = tool;
                      for (size_t i = 0; i < layout.size(); ++i) {
                        const auto piece = dir / ("piece" + std::to_string(i) + ".bin");
                        WriteBytes(piece, layout[i].bytes);
                        command += " " + Quote(piece) + " -binary -offset " +
                                   FormatAddress(layout[i].address);
                      }
                      ASSERT_TRUE(
                          RunTool(command + " -o " + Quote(dir / "theirs.hex") + " -intel", dir));
                      lines = TextFile::ReadAllLines(dir / "theirs.hex");
                    }},
        // One file per segment, joined as they are: every segment but the first comes after an
        // end-of-file record, which must not stop the reading.
        WritingPeer{"objcopy_joined", kObjcopy, 404,
                    [](const std::string& tool, const std::vector<Segment>& layout,
                       const std::filesystem::path& dir, std::vector<std::string>& lines) {
                      for (const Segment& segment : layout) {
                        WriteBytes(dir / "piece.bin", segment.bytes);
                        ASSERT_TRUE(RunTool(tool + " -I binary -O ihex --change-addresses " +
                                                FormatAddress(segment.address) + " " +
                                                Quote(dir / "piece.bin") + " " +
                                                Quote(dir / "piece.hex"),
                                            dir));
                        for (auto& line : TextFile::ReadAllLines(dir / "piece.hex")) {
                          lines.push_back(std::move(line));
                        }
                      }
                    }}),
    [](const ::testing::TestParamInfo<WritingPeer>& param_info) {
      return std::string(param_info.param.name);
    });

TEST(IntelHexPeerTest, RealFilesParseToTheirStartAndLength) {
  OSTRELLA_REQUIRE_TESTDATA(data);
  // Both images: 64 KiB and 4 KiB more past the boundary, LF line ends, a start linear
  // address record before the end; start and length read from the files by inspection.
  struct Case {
    const char* file;
    uint32_t start;
  };
  const Case cases[] = {{"CMSIS-DAP_LPC-Link2.hex", 0x14000000},
                        {"CMSIS-DAP_MCU-LINK.hex", 0x00000000}};
  const auto objcopy = FindTool(kObjcopy);
  test::TempDir dir;
  for (const auto& c : cases) {
    const auto path = data / "hex" / c.file;
    const HexImage image = IntelHexParser().ParseHexFile(TextFile::ReadAllLines(path));
    EXPECT_EQ(image.StartAddress, c.start) << c.file;
    EXPECT_EQ(image.Data.size(), 0x11000u) << c.file;
    if (!objcopy) continue;  // the bytes themselves need the peer
    ASSERT_TRUE(RunTool(
        Quote(*objcopy) + " -I ihex -O binary " + Quote(path) + " " + Quote(dir.Path() / "x.bin"),
        dir.Path()));
    EXPECT_EQ(image.Data, ReadBytes(dir.Path() / "x.bin")) << c.file;
  }
}

}  // namespace
}  // namespace ostrella
