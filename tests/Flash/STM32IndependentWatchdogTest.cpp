#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreSight/DebugPort.h"
#include "core/Flash/STM32IndependentWatchdog.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Targets/BuiltInTargets.h"
#include "tests/Flash/RunnerFixture.h"
#include "tests/Flash/SimRig.h"
#include "tests/common/TestData.h"
#include "tests/sim/flash/FlashArray.h"

namespace ostrella {
namespace {

using Iwdg = STM32IndependentWatchdog;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr uint32_t kFlashStart = 0x08000000;
constexpr uint32_t kSoftware = 0xFFFFFFFF;
// Every option bit set but the line's software-watchdog bit.
constexpr uint32_t HardwareOption(uint32_t software_bit) { return kSoftware & ~software_bit; }

// CPUID of each core, r0p1.
constexpr uint32_t kCortexM0Plus = 0x410CC601;
constexpr uint32_t kCortexM3 = 0x410FC231;
constexpr uint32_t kCortexM4 = 0x410FC241;
constexpr uint32_t kCortexM7 = 0x410FC271;
constexpr uint32_t kCortexM33 = 0x410FD211;

// A chip as its core, identity code, option bytes and watchdog window show it.
struct Chip {
  const char* name;
  uint32_t cpuid;
  uint32_t idcode_address;
  uint32_t idcode;
  uint32_t option_register;
  uint32_t software_bit;
  uint32_t iwdg;
};

const Chip kF103{"STM32F103 high density", kCortexM3,       Iwdg::kIdCodeF1L4, 0x10036414,
                 Iwdg::FLASH_OBR_F1,       Iwdg::kObrWdgSw, Iwdg::kIwdgF1L4};
const Chip kF100{"STM32F100 high density value line",
                 kCortexM3,
                 Iwdg::kIdCodeF1L4,
                 0x10016428,
                 Iwdg::FLASH_OBR_F1,
                 Iwdg::kObrWdgSw,
                 Iwdg::kIwdgF1L4};
const Chip kL471{"STM32L471",         kCortexM4,         Iwdg::kIdCodeF1L4, 0x10076415,
                 Iwdg::FLASH_OPTR_L4, Iwdg::kOptrIwdgSw, Iwdg::kIwdgF1L4};
const Chip kL4R5{"STM32L4R5",         kCortexM4,         Iwdg::kIdCodeF1L4, 0x10016470,
                 Iwdg::FLASH_OPTR_L4, Iwdg::kOptrIwdgSw, Iwdg::kIwdgF1L4};
const Chip kH743{
    "STM32H743",         kCortexM7,     Iwdg::kIdCodeH7, 0x10036450, Iwdg::FLASH_OPTSR_CUR_H7,
    Iwdg::kOptsrIwdg1Sw, Iwdg::kIwdg1H7};
const Chip kH7A3{
    "STM32H7A3",         kCortexM7,     Iwdg::kIdCodeH7, 0x10016480, Iwdg::FLASH_OPTSR_CUR_H7,
    Iwdg::kOptsrIwdg1Sw, Iwdg::kIwdg1H7};
const Chip kH723{
    "STM32H723",         kCortexM7,     Iwdg::kIdCodeH7, 0x10016483, Iwdg::FLASH_OPTSR_CUR_H7,
    Iwdg::kOptsrIwdg1Sw, Iwdg::kIwdg1H7};

std::string R32(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "R32 %08X", address);
  return text;
}

// The scripted core, its memory holding a chip's identity code, option bytes and window.
class STM32IndependentWatchdogTest : public test::RunnerFixture {
 protected:
  void Show(const Chip& chip, bool hardware, uint32_t window = Iwdg::kNoWindow) {
    ShowCore(chip.cpuid);
    Port().SetWord(chip.idcode_address, chip.idcode);
    Port().SetWord(chip.option_register, hardware ? HardwareOption(chip.software_bit) : kSoftware);
    Port().SetWord(chip.iwdg + Iwdg::WINR, window);
  }

  // The core object learns its part anew, as at the start of an operation.
  void ShowCore(uint32_t cpuid) {
    Port().cpuid = cpuid;
    Core().ReadCoreType();
  }

  // Marks each routine call in the traffic where it starts.
  void MarkCalls() {
    for (const auto& [entry, name] :
         {std::pair{kInit, "Init"}, std::pair{kUnInit, "UnInit"},
          std::pair{kEraseSector, "EraseSector"}, std::pair{kProgramPage, "ProgramPage"}}) {
      Port().routines[entry] = [routine = Port().routines[entry], name](
                                   test::ScriptedAccessPort& port, const Call& call) {
        port.traffic.push_back(std::string("call ") + name);
        return routine(port, call);
      };
    }
  }

  // A whole download of 2,500 bytes as the service runs it: one sector
  // erased, three pages programmed, three chunks read back, the algorithm ended.
  void Download(FlashMemory::LoadReset reset = FlashMemory::LoadReset::ResetAndHalt) {
    auto runner = std::make_unique<FlashMemory>(Core(), Target());
    runner->Init(FlashOperations::PROGRAM, FlashMemory::kFlashRegionStart, FlashMemory::kNoClock,
                 reset);
    runner->Program(test::RandomBytes(2500, 7), kFlash, FlashEraseModes::SECTOR);
    runner->Cleanup();
  }

  // The traffic that touches anything but the algorithm's RAM and the flash.
  std::vector<std::string> OutsideRamAndFlash() {
    std::vector<std::string> outside;
    for (const std::string& entry : Port().traffic) {
      const size_t space = entry.find(' ');
      if (space == std::string::npos || entry.rfind("call", 0) == 0) continue;
      const auto address =
          static_cast<uint32_t>(std::stoul(entry.substr(space + 1, 8), nullptr, 16));
      if (address >> 24 != 0x20 && address >> 24 != 0x08) outside.push_back(entry);
    }
    return outside;
  }
};

// Each line by its DEV_ID at the address its core's lines use, then its own option bytes, and
// on a line with a window, with the hardware watchdog selected, the window register.
TEST_F(STM32IndependentWatchdogTest, EachLineIsRecognisedByItsDevIdAndReadsItsOwnOptionBytes) {
  const struct {
    Chip chip;
    bool hardware;
    std::vector<std::string> reads;
  } cases[] = {
      {kF103, false, {R32(0xE0042000), R32(0x4002201C)}},
      {kF103, true, {R32(0xE0042000), R32(0x4002201C)}},
      {kF100, true, {R32(0xE0042000), R32(0x4002201C)}},
      {kL471, false, {R32(0xE0042000), R32(0x40022020)}},
      {kL471, true, {R32(0xE0042000), R32(0x40022020), R32(0x40003010)}},
      {kL4R5, true, {R32(0xE0042000), R32(0x40022020), R32(0x40003010)}},
      {kH743, false, {R32(0x5C001000), R32(0x5200201C)}},
      {kH743, true, {R32(0x5C001000), R32(0x5200201C), R32(0x58004810)}},
      {kH7A3, true, {R32(0x5C001000), R32(0x5200201C), R32(0x58004810)}},
      {kH723, false, {R32(0x5C001000), R32(0x5200201C)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.chip.name) + (c.hardware ? ", hardware" : ", software"));
    Show(c.chip, c.hardware);
    Port().traffic.clear();
    const Iwdg watchdog = Iwdg::Recognise(Core());
    EXPECT_TRUE(watchdog.Recognised());
    EXPECT_EQ(watchdog.Base(), c.chip.iwdg);
    EXPECT_EQ(watchdog.HardwareSelected(), c.hardware);
    EXPECT_THAT(Port().traffic, ElementsAreArray(c.reads));
  }
}

// A chip that no identity code names, whatever its option bytes would say at the addresses an
// STM32 keeps them: after the identity read, no register of it is read or written, in a whole
// download either. An identity read that faults counts as nothing there; a core that none of
// the lines has reads nothing.
TEST_F(STM32IndependentWatchdogTest, AnUnrecognisedChipGetsNothingButTheIdentityRead) {
  const struct {
    const char* name;
    uint32_t cpuid;
    std::optional<uint32_t> idcode;  // none: the read faults
    std::vector<std::string> reads;
  } cases[] = {
      {"an STM32F4 (DEV_ID 0x413)", kCortexM4, 0x10076413, {R32(0xE0042000)}},
      {"an STM32F1's DEV_ID behind a Cortex-M4", kCortexM4, 0x10036414, {R32(0xE0042000)}},
      {"an STM32L4's DEV_ID behind a Cortex-M3", kCortexM3, 0x10076415, {R32(0xE0042000)}},
      {"an STM32F7 (DEV_ID 0x449 where the F1 keeps its)",
       kCortexM7,
       0x10016414,
       {R32(0x5C001000)}},
      {"a Cortex-M3 with nothing behind the address", kCortexM3, std::nullopt, {R32(0xE0042000)}},
      {"a Cortex-M7 with nothing behind the address", kCortexM7, std::nullopt, {R32(0x5C001000)}},
      {"a Cortex-M0+", kCortexM0Plus, 0x10036414, {}},
      {"a Cortex-M33", kCortexM33, 0x10036450, {}},
  };
  for (const Chip& line : {kF103, kL471, kH743}) {
    Port().SetWord(line.option_register, HardwareOption(line.software_bit));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShowCore(c.cpuid);
    Port().on_read = [&c](uint32_t address) -> std::optional<uint32_t> {
      if (address != Iwdg::kIdCodeF1L4 && address != Iwdg::kIdCodeH7) return std::nullopt;
      if (!c.idcode) throw DAPAccessIntf::TransferFaultError();
      return c.idcode;
    };
    Port().traffic.clear();
    Download();
    EXPECT_THAT(OutsideRamAndFlash(), ElementsAreArray(c.reads));
  }
}

// Through a whole download: a hardware watchdog is stretched once, after the reset that loads
// the algorithm, and refreshed before every routine call and every chunk of the read-back; a
// software one hears nothing beyond the reads, nor does a hardware one whose firmware set a
// window, unless the reset that loads the algorithm has cleared the window.
TEST_F(STM32IndependentWatchdogTest, AGuardedWatchdogIsRefreshedBeforeEveryCallAndChunk) {
  MarkCalls();
  constexpr auto kReset = FlashMemory::LoadReset::ResetAndHalt;
  constexpr auto kNoReset = FlashMemory::LoadReset::None;
  const std::string refresh = "W32 40003000 0000AAAA";
  const std::vector<std::string> calls_and_chunks = {
      "call Init",          "call EraseSector",   "call ProgramPage",
      "call ProgramPage",   "call ProgramPage",   "RB32 08000000 x256",
      "RB32 08000400 x256", "RB32 08000800 x113", "call UnInit"};
  std::vector<std::string> guarded = {"W32 40003000 00005555", "W32 40003004 00000006",
                                      "W32 40003008 00000FFF", refresh};
  for (const std::string& step : calls_and_chunks) {
    guarded.push_back(refresh);
    guarded.push_back(step);
  }
  const struct {
    const char* name;
    Chip chip;
    bool hardware;
    uint32_t window;
    FlashMemory::LoadReset reset;
    std::vector<std::string> expected;
  } cases[] = {
      {"F103, hardware", kF103, true, Iwdg::kNoWindow, kReset, guarded},
      {"L471, hardware", kL471, true, Iwdg::kNoWindow, kReset, guarded},
      {"F103, software", kF103, false, Iwdg::kNoWindow, kReset, calls_and_chunks},
      {"L471, software", kL471, false, Iwdg::kNoWindow, kReset, calls_and_chunks},
      {"L471, hardware, window cleared by the reset", kL471, true, 0x7FF, kReset, guarded},
      {"L471, hardware, window kept without a reset", kL471, true, 0x7FF, kNoReset,
       calls_and_chunks},
      {"L471, hardware, no window and no reset", kL471, true, Iwdg::kNoWindow, kNoReset, guarded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Show(c.chip, c.hardware, c.window);
    Port().traffic.clear();
    Download(c.reset);
    std::vector<std::string> watched;
    for (const std::string& entry : Port().traffic) {
      if (entry.rfind("call", 0) == 0 || entry.rfind("RB32", 0) == 0 ||
          entry.rfind("W32 4000300", 0) == 0) {
        watched.push_back(entry);
      }
    }
    EXPECT_THAT(watched, ElementsAreArray(c.expected));
  }
}

// On the simulated STM32F103 with no DBGMCU behind its identity address: the read faults, the
// fault is cleared, and the link goes on as before, also when the read rode along with the
// halt that starts a runner's Init.
TEST(STM32IndependentWatchdogSimTest, AFaultingIdentityReadLeavesTheLinkClean) {
  auto controller = std::make_shared<sim::Stm32F1FlashController>();
  auto watchdog = std::make_shared<sim::IndependentWatchdog>(0x40003000, 40'000, false);
  auto debug_mcu =
      std::make_shared<sim::DebugMcu>(0xE0042000, sim::DebugMcuLayout{0x10036414, 0x400, 4, 1});
  test::SimRig<sim::Stm32F1FlashSystem> rig(
      sim::Preset::Stm32F103Rc,
      sim::Stm32F1FlashSystem(
          controller, watchdog, debug_mcu,
          {std::make_shared<sim::FlashArray>(controller),
           std::make_shared<sim::FlashArray>(controller, 0), controller, watchdog}));
  rig.Chip().WriteMemory(0x20000000, std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12});

  const Iwdg guard = Iwdg::Recognise(rig.Core());

  EXPECT_FALSE(guard.Recognised());
  constexpr uint32_t kStickyErr = 1u << 5;
  EXPECT_EQ(rig.Core().Dp().ReadDP(DebugPort::DP_CTRL_STAT, true).Value() & kStickyErr, 0u);
  EXPECT_EQ(rig.Core().Ap().ReadMemory(0x20000000, 32, true).Value(), 0x12345678u);

  FlashMemory runner(rig.Core(), BuiltInTargets::Targets().Find("STM32F103RC"));
  runner.Init(FlashOperations::PROGRAM);
  const std::vector<uint8_t> image = test::RandomBytes(3000, 8);
  runner.Program(image, kFlashStart, FlashEraseModes::SECTOR);
  EXPECT_EQ(rig.Flash(kFlashStart, image.size()), image);
  EXPECT_EQ(rig.Core().Dp().ReadDP(DebugPort::DP_CTRL_STAT, true).Value() & kStickyErr, 0u);
}

}  // namespace
}  // namespace ostrella
