#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "tests/common/VirtualClock.h"
#include "tests/sim/ChipPresets.h"
#include "tests/sim/SimChip.h"

namespace ostrella::sim {
namespace {

using namespace std::chrono_literals;

const std::vector<uint8_t> kRoutines = {
#include "tests/sim/asm/Routines.inc"
};
constexpr uint32_t kCode = 0x20000000;
constexpr uint32_t kChecksum = kCode + 0x00;
constexpr uint32_t kWaitReady = kCode + 0x20;
constexpr uint32_t kWaitReadyKicking = kCode + 0x40;
constexpr uint32_t kSleep = kCode + 0x60;
constexpr uint32_t kUndefined = kCode + 0x70;
constexpr uint32_t kCountForever = kCode + 0x78;
constexpr uint32_t kData = 0x20001000;
constexpr uint32_t kStack = 0x20010000;

constexpr uint32_t kDhcsr = 0xE000EDF0;
constexpr uint32_t kDcrsr = 0xE000EDF4;
constexpr uint32_t kDcrdr = 0xE000EDF8;
constexpr uint32_t kDemcr = 0xE000EDFC;
constexpr uint32_t kDfsr = 0xE000ED30;
constexpr uint32_t kAircr = 0xE000ED0C;
constexpr uint32_t kCpuId = 0xE000ED00;
constexpr uint32_t kKey = 0xA05F0000;
constexpr uint32_t kSRegRdy = 1u << 16;
constexpr uint32_t kSHalt = 1u << 17;
constexpr uint32_t kSSleep = 1u << 18;
constexpr uint32_t kSLockup = 1u << 19;
constexpr uint32_t kSRetire = 1u << 24;
constexpr uint32_t kSReset = 1u << 25;
// Longer than a register transfer of the default core (8 cycles at 8 MHz).
constexpr auto kTransferTime = 2us;

// A device that is busy for a set time after a start command: status bit 0 at offset 0,
// command at offset 4.
class BusyDevice final : public Peripheral {
 public:
  BusyDevice(uint32_t base, std::chrono::nanoseconds busy) : base_(base), busy_(busy) {}
  uint32_t Base() const override { return base_; }
  uint32_t Size() const override { return 0x400; }
  bool Read(uint32_t offset, unsigned, uint32_t& value) override {
    if (offset == 0) ++status_reads;
    value = offset == 0 ? (remaining_ > 0ns ? 1u : 0u) | 0x80u : 0u;
    return true;
  }
  bool Write(uint32_t offset, unsigned, uint32_t value) override {
    if (offset == 4 && value != 0) remaining_ = busy_;
    if (offset == 8) ++kicks;
    return true;
  }
  void Advance(std::chrono::nanoseconds elapsed) override {
    remaining_ = elapsed >= remaining_ ? 0ns : remaining_ - elapsed;
    advanced += elapsed;
  }
  void Reset() override {
    ++resets;
    remaining_ = 0ns;
  }
  uint64_t status_reads = 0;
  uint64_t kicks = 0;
  int resets = 0;
  std::chrono::nanoseconds advanced{0};

 private:
  uint32_t base_;
  std::chrono::nanoseconds busy_;
  std::chrono::nanoseconds remaining_{0};
};

class CortexCoreTest : public ::testing::Test {
 protected:
  void Build(CoreType type = CoreType::CortexM3,
             RegisterReadyWhileRunning running = RegisterReadyWhileRunning::Clear) {
    ChipConfig config;
    config.core.type = type;
    config.core.register_ready_while_running = running;
    config.ram = {{0x00000000, 0x1000}, {0x20000000, 0x10000}};
    device_ = std::make_shared<BusyDevice>(0x40000000, 20ms);
    config.peripherals = {device_};
    chip_ = std::make_unique<SimChip>(config);
    // A vector table at 0 that starts the count-forever routine.
    chip_->WriteWord(0x0, kStack);
    chip_->WriteWord(0x4, kCountForever | 1);
    chip_->WriteMemory(kCode, kRoutines);
    chip_->SystemReset();
    chip_->RunFor(chip_->Config().reset_pulse);
  }
  uint32_t Read(uint32_t address) { return chip_->ReadWord(address); }
  void Write(uint32_t address, uint32_t value) { chip_->WriteWord(address, value); }
  void Halt() {
    Write(kDhcsr, kKey | 0x3);
    ASSERT_NE(Read(kDhcsr) & kSHalt, 0u);
  }
  // A register transfer takes a few core cycles: time passes before S_REGRDY is looked at.
  uint32_t Register(uint32_t regsel) {
    Write(kDcrsr, regsel);
    chip_->RunFor(kTransferTime);
    EXPECT_NE(Read(kDhcsr) & kSRegRdy, 0u);
    return Read(kDcrdr);
  }
  void SetRegister(uint32_t regsel, uint32_t value) {
    Write(kDcrdr, value);
    Write(kDcrsr, regsel | 0x10000);
    chip_->RunFor(kTransferTime);
    EXPECT_NE(Read(kDhcsr) & kSRegRdy, 0u);
  }
  // Calls a routine: registers set, PC at the entry, core resumed; returns once it halts.
  void Call(uint32_t entry, std::vector<uint32_t> arguments, std::chrono::nanoseconds limit = 1s) {
    for (uint32_t i = 0; i < arguments.size(); ++i) SetRegister(i, arguments[i]);
    SetRegister(13, kStack);
    SetRegister(15, entry);
    SetRegister(16, 0x01000000);
    Write(kDhcsr, kKey | 0x1);
    for (auto waited = 0ns; waited < limit && (Read(kDhcsr) & kSHalt) == 0; waited += 100us) {
      chip_->RunFor(100us);
    }
  }

  std::shared_ptr<BusyDevice> device_;
  std::unique_ptr<SimChip> chip_;
};

TEST_F(CortexCoreTest, ARoutineRunsToItsBreakpointAndLeavesItsResultInR0) {
  Build();
  Halt();
  for (uint32_t i = 0; i < 5; ++i) Write(kData + 4 * i, 1000 * (i + 1));
  Call(kChecksum, {kData, 5});
  ASSERT_NE(Read(kDhcsr) & kSHalt, 0u);
  EXPECT_EQ(Register(0), 15000u);
  EXPECT_EQ(Read(kData + 20), 15000u);
  EXPECT_EQ(Register(15), kChecksum + 0x12);  // at the BKPT itself
  EXPECT_EQ(Read(kDfsr) & 0x2, 0x2u);         // BKPT
  Write(kDfsr, 0x1F);
  EXPECT_EQ(Read(kDfsr), 0u);
}

TEST_F(CortexCoreTest, CodeWrittenByTheDebuggerReplacesWhatTheCoreRanBefore) {
  Build();
  Halt();
  Call(kChecksum, {kData, 0});
  EXPECT_EQ(Register(0), 0u);
  // Replace "movs r2, #0" with "movs r2, #7".
  std::vector<uint8_t> patched = {0x07, 0x22};
  chip_->WriteMemory(kChecksum, patched);
  Call(kChecksum, {kData, 0});
  EXPECT_EQ(Register(0), 7u);
}

TEST_F(CortexCoreTest, CodeRewrittenInOneRamWhileAnotherIsWrittenTooIsSeen) {
  // On the H743 the DTCM lies below the AXI SRAM: whichever holds the code, a write to the
  // other one in the same halt must not hide the new code.
  struct Case {
    uint32_t code;
    uint32_t other;
  };
  for (const Case c : {Case{0x24000000, 0x20000100}, Case{0x20000200, 0x24000100}}) {
    SCOPED_TRACE(c.code);
    chip_ = std::make_unique<SimChip>(PresetConfig(Preset::Stm32H743));
    Halt();
    for (const uint8_t value : {1, 2}) {
      Write(c.other, value);
      const std::vector<uint8_t> code = {value, 0x20, 0x00, 0xBE};  // movs r0, #value; bkpt #0
      chip_->WriteMemory(c.code, code);
      Write(c.other + 4, value);
      Call(c.code, {});
      ASSERT_NE(Read(kDhcsr) & kSHalt, 0u);
      EXPECT_EQ(Register(0), value);
    }
  }
}

TEST_F(CortexCoreTest, DhcsrNeedsItsKeyAndLatchesResetAndRetireUntilRead) {
  Build();
  const uint32_t first = Read(kDhcsr);
  EXPECT_NE(first & kSReset, 0u);  // from power-on
  EXPECT_EQ(Read(kDhcsr) & kSReset, 0u);
  chip_->RunFor(10us);
  EXPECT_NE(Read(kDhcsr) & kSRetire, 0u);
  EXPECT_EQ(Read(kDhcsr) & kSRetire, 0u);

  Write(kDhcsr, 0x3);  // no key: ignored
  EXPECT_EQ(Read(kDhcsr) & (kSHalt | 0x3), 0u);
  Halt();
  chip_->RunFor(1ms);
  EXPECT_EQ(Read(kDhcsr) & kSRetire, 0u);  // halted: nothing retires
  EXPECT_EQ(Read(kDfsr) & 0x1, 0x1u);
}

TEST_F(CortexCoreTest, StepExecutesOneInstruction) {
  Build();
  Halt();
  SetRegister(0, 10);
  SetRegister(15, kCountForever);
  Write(kDhcsr, kKey | 0x5);  // C_STEP, C_HALT clear
  EXPECT_NE(Read(kDhcsr) & kSHalt, 0u);
  EXPECT_EQ(Register(0), 11u);
  EXPECT_EQ(Register(15), kCountForever + 2);
}

TEST_F(CortexCoreTest, RegisterTransfersWorkOnlyWhileHalted) {
  Build();
  Write(kDcrsr, 0);
  EXPECT_EQ(Read(kDhcsr) & kSRegRdy, 0u);
  Halt();
  SetRegister(17, 0x20008000);  // MSP
  EXPECT_EQ(Register(13), 0x20008000u);
  SetRegister(18, 0x20004000);  // PSP
  EXPECT_EQ(Register(18), 0x20004000u);
  SetRegister(20, 0x00010001);  // FAULTMASK and PRIMASK
  EXPECT_EQ(Register(20), 0x00010001u);
  SetRegister(14, 0xFFFFFFF9);
  EXPECT_EQ(Register(14), 0xFFFFFFF9u);
  EXPECT_EQ(Register(16) & 0x01000000, 0x01000000u);
}

// Outside Debug state no transfer happens, and S_REGRDY is whatever the configuration says:
// ARMv7-M leaves it UNKNOWN, so a debugger cannot tell a stale DCRDR from a register.
TEST_F(CortexCoreTest, ARegisterTransferOnARunningCoreNeverHappens) {
  const struct {
    RegisterReadyWhileRunning running;
    uint32_t regrdy;
  } cases[] = {{RegisterReadyWhileRunning::Clear, 0}, {RegisterReadyWhileRunning::Stale, kSRegRdy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.regrdy);
    Build(CoreType::CortexM3, c.running);
    Halt();
    SetRegister(1, 0x11111111);
    Write(kDhcsr, kKey | 0x1);  // resume
    Write(kDcrdr, 0xCAFE);
    Write(kDcrsr, 0x10000 | 1);  // r1 := DCRDR
    chip_->RunFor(kTransferTime);
    Write(kDcrsr, 0);  // DCRDR := r0
    chip_->RunFor(kTransferTime);
    EXPECT_EQ(Read(kDhcsr) & (kSRegRdy | kSHalt), c.regrdy);
    EXPECT_EQ(Read(kDcrdr), 0xCAFEu);
    Halt();
    EXPECT_EQ(Register(1), 0x11111111u);
  }
}

// S_REGRDY sets only once the transfer's cycles have passed; a slow core clock shows it.
TEST_F(CortexCoreTest, ARegisterTransferTakesItsCycles) {
  ChipConfig config;
  config.core.frequency_hz = 32'000;  // 8 cycles: 250 us
  config.ram = {{0x00000000, 0x1000}, {0x20000000, 0x10000}};
  chip_ = std::make_unique<SimChip>(config);
  Write(kDhcsr, kKey | 0x3);
  Write(kDcrdr, 0x600D);
  Write(kDcrsr, 0x10000 | 2);
  chip_->RunFor(240us);
  EXPECT_EQ(Read(kDhcsr) & kSRegRdy, 0u);
  chip_->RunFor(10us);
  EXPECT_NE(Read(kDhcsr) & kSRegRdy, 0u);
  Write(kDcrsr, 2);
  chip_->RunFor(250us);
  EXPECT_EQ(Read(kDcrdr), 0x600Du);
}

TEST_F(CortexCoreTest, FloatingPointRegistersExistOnlyWithAnFpu) {
  Build(CoreType::CortexM4);
  Halt();
  EXPECT_EQ(Read(kCpuId), 0x410FC241u);
  SetRegister(64 + 5, 0x3F800000);
  EXPECT_EQ(Register(64 + 5), 0x3F800000u);
  SetRegister(33, 0x03000000);
  EXPECT_EQ(Register(33), 0x03000000u);

  Build(CoreType::CortexM3);
  Halt();
  EXPECT_EQ(Read(kCpuId), 0x411FC231u);
  Write(kDcrdr, 0x1234);
  Write(kDcrsr, 64);
  EXPECT_EQ(Read(kDcrdr), 0x1234u);  // no such register: DCRDR keeps its value
  EXPECT_EQ(Read(kDhcsr) & kSRegRdy, 0u) << "a stale DCRDR must not look like a value";
}

TEST_F(CortexCoreTest, SystemResetLoadsTheVectorsAndHaltsOnVectorCatch) {
  Build();
  Halt();
  Write(kDemcr, 0x01000001);  // TRCENA, VC_CORERESET
  Read(kDhcsr);
  const int resets = device_->resets;
  Write(kAircr, 0x05FA0004);
  EXPECT_EQ(device_->resets, resets + 1);
  // The reset pulse holds the core, then it starts and the vector catch halts it.
  const auto pulse = chip_->Config().reset_pulse;
  ASSERT_GT(pulse, 1us);
  chip_->RunFor(pulse - 1us);
  EXPECT_EQ(Read(kDhcsr) & (kSReset | kSHalt), kSReset);
  EXPECT_EQ(chip_->Core().GetState(), CortexCore::State::HeldInReset);
  chip_->RunFor(1us);
  const uint32_t dhcsr = Read(kDhcsr);
  EXPECT_NE(dhcsr & kSHalt, 0u);
  EXPECT_NE(dhcsr & kSReset, 0u);
  EXPECT_EQ(dhcsr & 0x1, 0x1u);  // the debugger stays connected
  EXPECT_EQ(Read(kDfsr) & 0x8, 0x8u);
  EXPECT_EQ(Register(15), kCountForever);
  EXPECT_EQ(Register(13), kStack);
  EXPECT_EQ(Register(14), 0xFFFFFFFFu);
  EXPECT_EQ(Read(kDemcr), 0x01000001u);

  Write(kDemcr, 0);
  Write(kAircr, 0x05FA0004);
  chip_->RunFor(pulse);
  EXPECT_EQ(Read(kDhcsr) & kSHalt, 0u);  // no catch: it runs
  chip_->RunFor(1ms);
  Halt();
  EXPECT_GT(Register(0), 1000u);

  Write(kAircr, 0x00000004);  // without VECTKEY nothing happens
  EXPECT_EQ(Read(kDhcsr) & kSReset, 0u);
  EXPECT_EQ(Read(kAircr) >> 16, 0xFA05u);
}

TEST_F(CortexCoreTest, APollingLoopSeesTheDeviceBusyForItsTimeAndCostsLittle) {
  Build();
  Halt();
  const auto start = chip_->Now();
  Call(kWaitReady, {0x40000000, 1, 1}, 100ms);
  ASSERT_NE(Read(kDhcsr) & kSHalt, 0u);
  const auto took = chip_->Now() - start;
  EXPECT_GE(took, 20ms);
  EXPECT_LE(took, 21ms);
  EXPECT_EQ(Register(0), 0x80u);
  // 20 ms at 8 MHz is 40000 turns of the loop; the wait skips ahead.
  EXPECT_LT(device_->status_reads, 2000u);
}

TEST_F(CortexCoreTest, APollingLoopThatKicksADeviceKeepsKickingWhileItWaits) {
  Build();
  Halt();
  Call(kWaitReadyKicking, {0x40000000, 1, 1, 0, 0xAAAA, 0x40000008}, 100ms);
  ASSERT_NE(Read(kDhcsr) & kSHalt, 0u);
  EXPECT_EQ(Register(0), 0x80u);
  EXPECT_GT(device_->kicks, 20u);
  EXPECT_LT(device_->status_reads, 2000u);
}

// With DEMCR.VC_HARDERR set (another tool may leave it so; a system reset keeps it) a fault
// halts the core on the HardFault handler's entry, the frame stacked, IPSR 3 (ARMv7-M).
TEST_F(CortexCoreTest, VectorCatchHaltsAFaultOnTheHardFaultHandlersEntry) {
  Build();
  chip_->WriteWord(0x0C, 0x00000201);  // HardFault vector
  Halt();
  Write(kDemcr, 1u << 10);  // VC_HARDERR
  SetRegister(0, 0x11);
  Call(kUndefined, {}, 1ms);
  EXPECT_NE(Read(kDhcsr) & kSHalt, 0u);
  EXPECT_EQ(Read(kDhcsr) & kSLockup, 0u);
  EXPECT_NE(Read(kDfsr) & (1u << 3), 0u) << "VCATCH";
  EXPECT_EQ(Register(15), 0x00000200u);
  EXPECT_EQ(Register(16) & 0x1FF, 3u);
  EXPECT_EQ(Register(14), 0xFFFFFFF9u);
  const uint32_t frame = Register(13);
  EXPECT_EQ(frame, kStack - 32);
  EXPECT_EQ(Read(frame), 0x11u) << "r0 stacked";
  EXPECT_EQ(Read(frame + 24), kUndefined) << "the faulting instruction's address";
}

TEST_F(CortexCoreTest, SleepLockupAndHeldResetShowInDhcsr) {
  Build();
  Halt();
  Call(kSleep, {}, 1ms);
  EXPECT_NE(Read(kDhcsr) & kSSleep, 0u);
  Halt();  // a halt request wakes it
  EXPECT_EQ(Read(kDhcsr) & kSSleep, 0u);
  EXPECT_EQ(Register(0), 0x5Au);

  Call(kUndefined, {}, 1ms);
  EXPECT_NE(Read(kDhcsr) & kSLockup, 0u);
  Halt();
  EXPECT_EQ(Read(kDhcsr) & kSLockup, 0u);

  chip_->SetResetPin(true);
  EXPECT_NE(Read(kDhcsr) & kSReset, 0u);
  EXPECT_NE(Read(kDhcsr) & kSReset, 0u);  // shows on every read while held
  EXPECT_EQ(Read(kDhcsr) & kSHalt, 0u);
  chip_->SetResetPin(false);
  EXPECT_NE(Read(kDhcsr) & kSHalt, 0u);  // the halt request still stands
  EXPECT_EQ(Register(15), kCountForever);

  chip_->Core().EnterLockup();
  EXPECT_NE(Read(kDhcsr) & kSLockup, 0u);
}

TEST_F(CortexCoreTest, AnErasedVectorTableLocksTheCoreUp) {
  ChipConfig config;
  config.ram = {{0x20000000, 0x1000}};
  SimChip chip(config);  // nothing at address 0: the vector fetch fails
  EXPECT_NE(chip.ReadWord(kDhcsr) & kSLockup, 0u);
}

TEST_F(CortexCoreTest, PeripheralsSeeTheTimeThatPassesWhetherTheCoreRunsOrNot) {
  Build();
  const auto before = device_->advanced;
  chip_->RunFor(3ms);
  Halt();
  chip_->RunFor(2ms);
  EXPECT_EQ(device_->advanced - before, 5ms);
}

}  // namespace
}  // namespace ostrella::sim
