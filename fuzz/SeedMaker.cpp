// Writes the fuzzers' starting corpora, made with the unit tests' fixtures and the product's
// own writers, into one folder per fuzzer:
//   ostrella_fuzz_seeds <output folder> [<test data folder>]
// With the test data folder, packs built from the real descriptions and algorithms are added;
// the real files themselves are read in place by the runner, never copied.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Models/TargetIndex.h"
#include "core/Targets/Packs/PackExtracter.h"
#include "fuzz/DapScript.h"
#include "fuzz/FuzzSupport.h"
#include "shared/IntelHexWriter.h"
#include "shared/TargetIndexJson.h"
#include "tests/Targets/Packs/TestElfWriter.h"
#include "tests/Targets/Packs/TestPacks.h"

namespace fs = std::filesystem;
using namespace ostrella;
using fuzzing::DapScriptWriter;

namespace {

// Creates the folder on demand, so each Make function can write into a fuzzer folder that does not
// exist yet, then hands the bytes to fuzzing::WriteFile under that name.
void Put(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(folder);
  fuzzing::WriteFile(folder / name, bytes);
}

// Text seeds pass through test::Bytes, so both overloads end in the same byte writer.
void Put(const fs::path& folder, const std::string& name, const std::string& text) {
  Put(folder, name, test::Bytes(text));
}

// Builds one complete device: a Cortex-M3 processor with every attribute set, one flash and one
// RAM memory, and an algorithm entry over 0x08000000 with size 0x80000. Callers pass algorithm
// paths with forward and back slashes to get both forms.
std::string FullDevice(const std::string& name, const std::string& algorithm) {
  return "<device Dname=\"" + name +
         "\"><processor Dcore=\"Cortex-M3\" DcoreVersion=\"r1p1\" Dfpu=\"0\" Dmpu=\"1\" "
         "Dendian=\"Little-endian\" Dclock=\"72000000\"/>"
         "<memory id=\"IROM1\" start=\"0x08000000\" size=\"0x00080000\" startup=\"1\" "
         "default=\"1\"/>"
         "<memory id=\"IRAM1\" start=\"0x20000000\" size=\"0x00010000\" default=\"1\"/>"
         "<algorithm name=\"" +
         algorithm + "\" start=\"0x08000000\" size=\"0x80000\" default=\"1\"/></device>\n";
}

// The description and pack seeds share these bodies. MakePackSeeds picks entries 0 and 2 by
// position, so the order of the returned list matters.
std::vector<std::string> Descriptions() {
  const std::string family =
      "<family Dfamily=\"F\" Dvendor=\"ACME:1\"><processor Dcore=\"Cortex-M4\" Dfpu=\"1\" "
      "Dclock=\"80000000\"/><memory name=\"FamRam\" start=\"0x20000000\" size=\"0x800\"/>"
      "<algorithm name=\"Flash/FUZZ.FLM\" default=\"1\"/>"
      "<subFamily DsubFamily=\"S\"><processor Dmpu=\"1\"/>"
      "<device Dname=\"SUB1\"><memory id=\"IROM1\" start=\"0x08000000\" size=\"0x1000\"/>"
      "<variant Dvariant=\"SUB1V\"><memory id=\"IRAM2\" start=\"0x10000000\" size=\"0x400\"/>"
      "</variant></device></subFamily></family>\n";
  // Scopes inside scopes and devices inside devices, for the walk that carries them down.
  const std::string nested =
      "<family Dfamily=\"Outer\"><processor Dcore=\"Cortex-M0\"/>"
      "<memory id=\"IROM1\" start=\"0x0\" size=\"0x10\"/><subFamily DsubFamily=\"S1\">"
      "<family Dfamily=\"Inner\"><device Dname=\"N1\"><device Dname=\"N2\"/></device>"
      "</family><device Dname=\"N3\"/></subFamily><device Dname=\"N4\"/></family>"
      "<device Dname=\"N5\"/>\n";
  // One memory past what the catalogue takes for a device.
  std::string crowded = "<family Dfamily=\"F\">";
  // Using <= instead of < gives kMaxMemoriesPerDevice + 1 memories. With a limit of 8, for
  // example, the loop writes IRAM0 through IRAM8, nine entries.
  for (size_t i = 0; i <= PackExtracter::kMaxMemoriesPerDevice; ++i) {
    crowded += "<memory id=\"IRAM" + std::to_string(i) + "\" start=\"0x0\" size=\"0x10\"/>";
  }
  crowded += "<device Dname=\"CROWDED\"/></family>\n";
  // The list holds, in order: a single full device; two devices, one with a backslash algorithm
  // path, plus the extra "Keil" and keywords arguments; the family with a subfamily and variant; a
  // device with flash and no RAM; the nested scopes; and the crowded family.
  return {
      test::Description(FullDevice("FUZZ1", "Flash/FUZZ.FLM")),
      test::Description(FullDevice("A", "Flash/FUZZ.FLM") + FullDevice("B", "x\\FUZZ.FLM"), "Keil",
                        "<keywords><keyword>ACME</keyword></keywords>\n"),
      test::Description(family),
      test::Description("<device Dname=\"NORAM\"><memory id=\"IROM1\" start=\"0\" "
                        "size=\"0x100\"/></device>\n"),
      test::Description(nested),
      test::Description(crowded),
  };
}

// Three files come from the product's own writer, and one is written by hand to hold lines the
// writer never produces.
void MakeIntelHexSeeds(const fs::path& folder) {
  const IntelHexWriter writer;
  std::vector<uint8_t> bytes(40);
  // The bytes run 0, 7, 14 and onward. The last one, 39 * 7 = 273, wraps to 17 in the cast, so the
  // data is never a single repeated value.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  fs::create_directories(folder);
  writer.SaveToHexFile(0x08000000, bytes, folder / "flash.hex");
  // 40 bytes from 0x0800FFF8 run to 0x0801001F, across the 64 KiB boundary at 0x08010000. There
  // the 16-bit Intel HEX record address wraps and a new extended address is needed.
  writer.SaveToHexFile(0x0800FFF8, bytes, folder / "boundary.hex");
  // A single byte at address 0, the lowest address a record can hold.
  writer.SaveToHexFile(0, std::vector<uint8_t>{0xFF}, folder / "zero.hex");
  // Mixes a line that is not a record with colon-prefixed records of several kinds, so the parser
  // meets rejected and accepted lines in one file.
  Put(folder, "mixed.hex",
      "junk line\n:020000040800F2\n:10FFF800000102030405060708090A0B0C0D0E0F6D\n"
      ":0400000508000131BD\n:00000001FF\n:02000000AABB99\n");
}

// Each description becomes its own file, numbered by its place in Descriptions():
// description0.pdsc to description5.pdsc.
void MakeDescriptionSeeds(const fs::path& folder) {
  const auto descriptions = Descriptions();
  for (size_t i = 0; i < descriptions.size(); ++i) {
    Put(folder, "description" + std::to_string(i) + ".pdsc", descriptions[i]);
  }
}

// testdata is null when no test data folder was given. The two generated packs are written either
// way.
void MakePackSeeds(const fs::path& folder, const fs::path* testdata) {
  fs::create_directories(folder);
  const auto descriptions = Descriptions();
  // Description 0 names Flash/FUZZ.FLM as its algorithm, and the archive holds an entry at that
  // same path.
  test::WriteZip(folder / "small.pack", {{"ACME.Fuzz_DFP.pdsc", test::Bytes(descriptions[0])},
                                         {"Flash/FUZZ.FLM", test::MakeFlm()}});
  // Uses backslash-separated entry names and the family description (index 2). Each entry passes
  // the two extra flags that test::WriteZip takes, and the FLM is built without chip erase.
  test::WriteZip(folder / "stored.pack",
                 {{"Fuzz\\ACME.pdsc", test::Bytes(descriptions[2]), true, false},
                  {"Flash\\FUZZ.FLM", test::MakeFlm({.erase_chip = false}), true, false}});
  if (testdata == nullptr) return;
  for (const char* description : {"ACME.ACMECM4_DFP.pdsc", "Keil.STM32F1xx_DFP.pdsc",
                                  "Keil.STM32L4xx_DFP.pdsc", "Keil.STM32H7xx_DFP.pdsc"}) {
    // A description missing from the test data folder is skipped rather than treated as a failure,
    // so a partial folder still yields the packs it can.
    if (fs::exists(*testdata / "pdsc" / description)) {
      test::WriteRealPack(folder / (std::string(description) + ".pack"), *testdata, description);
    }
  }
}

// Each seed varies test::MakeFlm's options: defaults, no chip erase, a code size that is not a
// multiple of the page size (0x1A2 against 0x100), and large page and sector sizes.
void MakeFlmSeeds(const fs::path& folder) {
  Put(folder, "default.flm", test::MakeFlm());
  Put(folder, "no_erase_chip.flm", test::MakeFlm({.erase_chip = false}));
  Put(folder, "odd_code.flm", test::MakeFlm({.code_size = 0x1A2, .page_size = 0x100}));
  Put(folder, "large_page.flm", test::MakeFlm({.page_size = 0x8000, .sector_size = 0x20000}));
}

// catalogue.json comes from TargetIndexJson::Write. The files after it are written by hand to
// reach forms the writer never produces.
void MakeCatalogueSeeds(const fs::path& folder) {
  TargetIndex index;
  DeviceInfo device;
  device.DeviceName = "STM32F103RC";
  device.Vendor = "STMicroelectronics";
  device.Family = "STM32F1 Series";
  device.SubFamily = "STM32F103";
  device.PackFileName = "Keil.STM32F1xx_DFP.2.3.0.pack";
  device.Core = "Cortex-M3";
  device.Mpu = true;
  device.Clock = "72000000";
  device.Memories = {{"IROM1", "0x08000000", "0x00040000", true, true, "Flash"},
                     {"IRAM1", "0x20000000", "0x0000C000", false, true, "RAM"}};
  index.Devices.Set(device.DeviceName, device);
  // The same record is stored again under a non-ASCII name with no memories. The written catalogue
  // therefore holds a multibyte UTF-8 key and an empty memory list.
  device.DeviceName = "中文器件";
  device.Memories.clear();
  index.Devices.Set(device.DeviceName, device);
  Put(folder, "catalogue.json", TargetIndexJson::Write(index));
  // A bare null and a flat name-to-string object give top-level shapes other than the catalogue
  // object.
  Put(folder, "null.json", "null");
  Put(folder, "flat.json", "{\"STM32F103RC\":\"Keil.STM32F1xx_DFP.pack\"}");
  // The plain form beyond what the writer gives: space, escapes, repeated names.
  Put(folder, "plain.json",
      " {\"devices\":{\"A\":{\"vendor\":\"\\\"\\\\\\/\\n\xC3\xA9\",\"memories\":[{\"id\":\"M\"}]}},"
      "\"x\":true,\n\"devices\":{\"A\":{},\"B\":{\"fpu\":true},\"A\":{\"core\":\"\xE4\xB8\xAD\"}},"
      "\"version\":-0}\r\n");
  // Starts with the UTF-8 byte order mark and puts null where a device, a field and a memory are
  // expected. It also carries an unknown member holding nested arrays and objects.
  Put(folder, "nulls.json",
      "\xEF\xBB\xBF{\"version\":2,\"devices\":{\"A\":null,\"B\":{\"vendor\":null,\"memories\":"
      "[null,{\"id\":\"x\",\"startup\":true}]}},\"extra\":[1,{\"a\":[]}]}");
}

// Every DAP seed starts from this script, so each one begins with the same six replies before its
// own bytes.
DapScriptWriter OpenedProbe() {
  DapScriptWriter script;
  script
      .Reply({0x00, 0x01, 0x04})                        // MAX_PACKET_COUNT 4
      .Reply({0x00, 0x06, '2', '.', '1', '.', '0', 0})  // protocol 2.1.0
      .Reply({0x00, 0x05, '0', '2', '5', '4', 0})       // firmware version
      .Reply({0x00, 0x02, 0x40, 0x00})                  // MAX_PACKET_SIZE 64
      .Reply({0x00, 0x01, 0x04})                        // CAPABILITIES: SWO
      .Reply({0x00, 0x04, 0x00, 0x10, 0x00, 0x00});     // SWO_BUFFER_SIZE
  return script;
}

void MakeDapSeeds(const fs::path& folder) {
  DapScriptWriter session = OpenedProbe();
  session.Byte(5)
      .Byte(1)  // Connect SWD
      .Reply({0x02, 0x01})
      .Reply({0x11, 0x00})
      .Reply({0x04, 0x00})
      .Reply({0x13, 0x00});
  session.Byte(6).Byte(51).Word(0xFFFFFFFF).Word(0xFFFFFFFF).Reply({0x12, 0x00});
  session.Byte(11).Byte(0).Byte(1).Reply({0x06, 0x01, 0x00, 0x01, 0x77, 0x14, 0xA0, 0x2B});
  session.Byte(10).Byte(1).Word(0x23000012);  // WriteAP CSW, queued
  session.Byte(12).Byte(3).Byte(0);           // deferred ReadAP DRW
  session.Byte(16).Byte(1).Reply({0x05, 0x02, 0x01, 0x11, 0x22, 0x33, 0x44});
  session.Byte(14).Byte(3).Byte(20).Byte(0).Byte(1);
  session.Byte(64).Byte(0x06).Byte(15).Byte(0).Byte(0x01);
  // The 60 bytes 0 through 59 follow the header bytes before them.
  for (int i = 0; i < 60; ++i) session.Byte(static_cast<uint8_t>(i));
  session.Byte(24).Byte(0x06).Byte(5).Byte(0).Byte(0x01);
  // Writes 20 descending bytes, 0xF0 down to 0xDD.
  for (int i = 0; i < 20; ++i) session.Byte(static_cast<uint8_t>(0xF0 - i));
  session.Byte(13).Byte(3).Byte(16);
  // Each word is i * 0x01010101, so word 3 is 0x03030303 and every byte of a word carries its
  // index.
  for (uint32_t i = 0; i < 16; ++i) session.Word(i * 0x01010101);
  session.Reply({0x06, 14, 0x00, 0x01});
  session.Byte(15).Reply({0x06, 2, 0x00, 0x01});
  session.Byte(1).Byte(0).Reply({0x18, 0x00}).Reply({0x17, 0x00});  // close, re-open
  Put(folder, "session", session.Bytes());

  // A second, shorter script, starting from the same opened probe and saved as its own seed.
  DapScriptWriter fault = OpenedProbe();
  fault.Byte(10).Byte(0).Word(1).Byte(11).Byte(2).Byte(0).Byte(15);
  fault.Reply({0x05, 0x01, 0x04});
  fault.Byte(16).Byte(0);
  Put(folder, "fault", fault.Bytes());

  DapScriptWriter full = OpenedProbe();
  full.Byte(11).Byte(0).Byte(1).Byte(fuzzing::DapScript::kFullPacket);
  // 0x2BA01477 read as little-endian bytes is 0x77 0x14 0xA0 0x2B, the same bytes the session
  // seed's reply carries.
  full.Byte(0x06).Byte(0x01).Byte(0x00).Byte(0x01).Word(0x2BA01477);
  Put(folder, "full_report", full.Bytes());
}

}  // namespace

// Exit codes: 2 for a wrong argument count, 1 when a step throws, 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <output folder> [<test data folder>]\n", argv[0]);
    return 2;
  }
  try {
    const fs::path out = argv[1];
    // testdata stays empty without a third argument. argc, not the path, decides below whether
    // MakePackSeeds receives it.
    const fs::path testdata = argc == 3 ? fs::path(argv[2]) : fs::path();
    // Each fuzzer gets a folder named after it under the output folder. A throw in one step skips
    // the steps after it.
    MakeIntelHexSeeds(out / "IntelHexFuzzer");
    MakeDescriptionSeeds(out / "PdscFuzzer");
    MakePackSeeds(out / "PackArchiveFuzzer", argc == 3 ? &testdata : nullptr);
    MakeFlmSeeds(out / "FlmFuzzer");
    MakeCatalogueSeeds(out / "TargetIndexJsonFuzzer");
    MakeDapSeeds(out / "DapReplyFuzzer");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seed maker: %s\n", e.what());
    return 1;
  }
  return 0;
}
