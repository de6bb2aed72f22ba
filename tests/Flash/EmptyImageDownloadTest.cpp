// A download of an empty raw image at a typed address that is not on a program unit, end to end
// on the simulated chips: nothing to program means nothing erased, whatever the address.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/FlashOperationService.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/TestData.h"
#include "tests/shared/service/SimBench.h"

namespace ostrella {
namespace {

constexpr uint32_t kFlash = 0x08000000;

TEST(EmptyImageDownloadTest, AnEmptyBinAtAnUnalignedAddressLeavesTheFlashAsItWas) {
  const struct {
    const char* target;
    sim::Preset preset;
    uint32_t address;  // off the algorithm's program unit (2 and 8 bytes)
  } cases[] = {
      {"STM32F103RC", sim::Preset::Stm32F103Rc, kFlash + 0x801},
      {"STM32L471RGTx", sim::Preset::Stm32L471, kFlash + 0x10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const ScopedLogCapture quiet(LogLevel::Information);
    const test::TempDir dir;
    const std::filesystem::path image = dir.Path() / "empty.bin";
    std::ofstream(image, std::ios::binary).close();
    test::SimBench bench;
    const test::SimBoard& board = bench.Plug(c.preset, sim::ProbeFlavour::Bulk);
    const size_t flash_size = board.Flash().FlashSize();
    // The bench's older firmware: a sector erased by mistake shows.
    const std::vector<uint8_t> before = board.ReadFlash(kFlash, flash_size);

    FlashOperationService service(test::SimBench::Environment(dir.Path() / "packs"));
    FlashOperationService::FlashOptions download;
    download.TargetDeviceName = c.target;
    download.ImagePath = image.string();
    download.FlashAddress = c.address;
    std::vector<std::string> lines;
    download.LogHandler = [&lines](const std::string& line) { lines.push_back(line); };
    EXPECT_EQ(test::SimBench::RunToEnd(service, download), "");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Flash操作完成");
    EXPECT_TRUE(board.ReadFlash(kFlash, flash_size) == before) << "the flash changed";
  }
}

}  // namespace
}  // namespace ostrella
