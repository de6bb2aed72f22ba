// The debug layers against the simulated probe and chip, brought up as a chip operation does.
#include <chrono>
#include <memory>
#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/CortexM.h"
#include "core/CoreSight/DebugPort.h"
#include "core/CoreSight/Discovery.h"
#include "core/CoreSight/MEM_AP.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "tests/common/CapturingConsole.h"
#include "tests/common/VirtualClock.h"
#include "tests/sim/ChipPresets.h"
#include "tests/sim/SimulatedProbe.h"

namespace ostrella {
namespace {

using sim::ChipConfig;
using sim::Preset;
using sim::ProbeFlavour;
using State = CortexM::State;

// Base addresses of the simulated chips' flash and SRAM; the tests place code, stack and vector
// tables relative to these.
constexpr uint32_t kFlash = sim::kFlashBase;
constexpr uint32_t kSram = sim::kSramBase;

// The debug stack over one simulated probe, in the order the flash operation service builds it.
class SimulatedTarget {
 public:
  // sim_ is declared before probe_, so it is built first and the probe receives a DAP interface
  // that already exists.
  SimulatedTarget(ChipConfig chip, ProbeFlavour flavour)
      : sim_(std::move(chip), sim::ProbeConfig::For(flavour)),
        probe_(std::nullopt, sim_.CreateDapInterface()) {}

  // Every other accessor dereferences dp_, so Open must run first; the DebugPort is created only
  // once the probe is open and clocked, and the power-up result is kept for Powered().
  void Open(int32_t clock_hz = 4000000) {
    probe_.Open();
    probe_.Close();
    probe_.Open();
    probe_.SetClock(clock_hz);
    dp_ = std::make_unique<DebugPort>(probe_);
    dp_->Init();
    powered_ = dp_->PowerUpDebug();
  }

  // Fills the DP's list of access ports; Core() and Ap() both take First() of that list, so they
  // depend on this having run.
  void Discover() { Discovery(*dp_).Discover(); }

  // Built once, on the first call, over the first mapped port; later calls return the same object.
  // With no usable port this throws, which ChipWithoutAMemoryAccessPort expects.
  CortexM& Core() {
    if (!core_) core_ = std::make_unique<CortexM>(probe_, *dp_, dp_->Aps().First());
    return *core_;
  }
  // The reference cast throws std::bad_cast if the first port is not a MEM_AP.
  MEM_AP& Ap() { return dynamic_cast<MEM_AP&>(dp_->Aps().First()); }

  sim::SimChip& Chip() { return sim_.Chip(); }
  DebugPort& Dp() { return *dp_; }
  bool Powered() const { return powered_; }

  // Runs the core until it stops, as the flash runner waits for a routine.
  State RunToHalt() {
    // The loop polls up to 1000 times and returns the first state other than Running, which may be
    // Halted or Lockup; a core still running after that, as in an endless loop, reports Running.
    Core().Resume();
    for (int poll = 0; poll < 1000; ++poll) {
      const State state = Core().GetState();
      if (state != State::Running) return state;
    }
    return State::Running;
  }

 private:
  sim::SimulatedProbe sim_;
  DapAccessCmsisDap probe_;
  std::unique_ptr<DebugPort> dp_;
  // Members are destroyed in reverse order, so core_ goes before dp_ and probe_, which it uses.
  std::unique_ptr<CortexM> core_;
  bool powered_ = false;
};

// Flash contents as the core sees them at reset: RAM in place of the flash model, so that the
// tests can write the image directly and the core can run it.
ChipConfig WithVectors(ChipConfig config) {
  // Without the flash model the image can be written like any RAM. The 64 KiB window at kFlash
  // holds it, and where the reset vector table sits at 0, an alias maps 0 onto kFlash, so a read
  // of 0x4 at reset returns the word at kFlash + 4.
  config.flash = nullptr;
  config.ram.push_back({kFlash, 64 * 1024});
  if (config.core.reset_vector_table == 0) config.aliases.push_back({0, 64 * 1024, kFlash});
  return config;
}

// One parameter set: the expected core log line, the raw DPIDR and the number of access ports
// found by discovery.
struct Bringup {
  Preset preset;
  ProbeFlavour flavour;
  const char* core_line;
  uint32_t dpidr;
  size_t ports;
};

// gtest uses this to print the parameter in failure output; the probe flavour appears as its
// integer value.
void PrintTo(const Bringup& b, std::ostream* os) { *os << b.core_line << " " << int(b.flavour); }

class SimulatedBringupTest : public ::testing::TestWithParam<Bringup> {
 protected:
  // Information level is needed so that the "CPU core is ..." line reaches the captured console.
  ScopedLogCapture capture_{LogLevel::Information};
};

TEST_P(SimulatedBringupTest, EveryPresetComesUpAndRunsARoutine) {
  const Bringup& b = GetParam();
  SimulatedTarget target(WithVectors(sim::PresetConfig(b.preset)), b.flavour);
  target.Open();
  ASSERT_TRUE(target.Powered());
  EXPECT_EQ(target.Dp().ReadIdCode().Raw, b.dpidr);
  target.Discover();
  EXPECT_EQ(target.Dp().Aps().Size(), b.ports);
  EXPECT_EQ(target.Dp().Aps().First().Address().NominalAddress(), 0u);

  CortexM& core = target.Core();
  core.ReadCoreType();
  EXPECT_TRUE(capture_.Console().Contains(b.core_line));
  core.Halt();
  EXPECT_EQ(core.GetState(), State::Halted);

  // A block across two auto-increment pages, and one of bytes at odd edges.
  MEM_AP& ap = target.Ap();
  // 700 words from 0x3F0 end at 0x3F0 + 0xAF0 = 0xEE0, so the block crosses the 1 KiB TAR pages at
  // 0x400, 0x800 and 0xC00.
  std::vector<uint32_t> words(700);
  std::iota(words.begin(), words.end(), 0x6A000000);
  ap.WriteMemoryBlock32(kSram + 0x3F0, words);
  // Queued writes must reach the chip before it is read directly, without going through the probe.
  target.Dp().Flush();
  // 0x3F0 + 4 × 4 = 0x400: words[4] is the first word after the page boundary.
  EXPECT_EQ(target.Chip().ReadWord(kSram + 0x400), words[4]);
  EXPECT_EQ(ap.ReadMemoryBlock32(kSram + 0x3F0, 700), words);
  const std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6, 7};
  // Seven bytes cover 0x1001 to 0x1007. The 9-byte read below also checks that the neighbouring
  // bytes at 0x1000 and 0x1008 stay 0.
  ap.WriteBlockMemoryUnaligned8(kSram + 0x1001, bytes);
  target.Dp().Flush();
  EXPECT_EQ(target.Chip().ReadMemory(kSram + 0x1000, 9),
            (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 0}));

  // adds r0, r0, r1; bkpt #0
  ap.WriteMemoryBlock32(kSram, std::vector<uint32_t>{0xBE001840});
  // xPSR 0x01000000 sets only the Thumb bit. The low halfword (adds) runs first and the bkpt halts
  // the core at kSram + 2, so r0 becomes 5 + 7 = 12.
  core.WriteCoreRegistersRaw({"r0", "r1", "sp", "pc", "xpsr"},
                             {5, 7, kSram + 0x2000, kSram, 0x01000000});
  EXPECT_EQ(target.RunToHalt(), State::Halted);
  EXPECT_EQ(core.ReadCoreRegisterRaw("r0"), 12u);
  EXPECT_EQ(core.ReadCoreRegisterRaw("pc"), kSram + 2);

  // The FP registers exist only with an FPU (the Cortex-M3 has none); without one their
  // numbers are refused before anything is sent, never read as DCRDR's stale value.
  if (b.preset == Preset::Stm32F103Rc) {
    // Each FP name must throw with the no-FPU message; a return of any value counts as a failure.
    for (const char* name : {"s0", "s31", "fpscr"}) {
      SCOPED_TRACE(name);
      try {
        core.ReadCoreRegister(name);
        ADD_FAILURE() << "no failure";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "attempt to read FPU register without FPU");
      }
    }
  } else {
    // 0xC1200000 is −10.0f in IEEE 754: sign 1, exponent 130 (2³), mantissa 1.25.
    core.WriteCoreRegistersRaw({"s3"}, {0xC1200000});
    EXPECT_EQ(core.ReadCoreRegister("s3").FloatValue, -10.0f);
  }
  // Checked over the whole bring-up, so an error logged at any step fails the case.
  EXPECT_FALSE(capture_.Console().Contains("ERROR"));
}

// Each preset runs with both probe flavours; only the H743 exposes three access ports.
INSTANTIATE_TEST_SUITE_P(
    Presets, SimulatedBringupTest,
    ::testing::Values(
        Bringup{Preset::Stm32F103Rc, ProbeFlavour::Hid, "CPU core is Cortex-M3", 0x1BA01477, 1},
        Bringup{Preset::Stm32F103Rc, ProbeFlavour::Bulk, "CPU core is Cortex-M3", 0x1BA01477, 1},
        Bringup{Preset::Stm32L471, ProbeFlavour::Hid, "CPU core is Cortex-M4", 0x2BA01477, 1},
        Bringup{Preset::Stm32L471, ProbeFlavour::Bulk, "CPU core is Cortex-M4", 0x2BA01477, 1},
        Bringup{Preset::Stm32H743, ProbeFlavour::Hid, "CPU core is Cortex-M7", 0x6BA02477, 3},
        Bringup{Preset::Stm32H743, ProbeFlavour::Bulk, "CPU core is Cortex-M7", 0x6BA02477, 3}));

class SimulatedDiscoveryTest : public ::testing::Test {
 protected:
  // Only apsel is set; every other field keeps the simulator's defaults.
  static sim::AccessPortDef MemPort(uint8_t apsel) {
    sim::AccessPortDef port;
    port.apsel = apsel;
    return port;
  }
  // The nominal addresses of the ports that discovery mapped to objects.
  static std::vector<uint32_t> Mapped(SimulatedTarget& target) {
    std::vector<uint32_t> apsels;
    for (const auto& entry : target.Dp().Aps().Entries()) {
      apsels.push_back(entry.first->NominalAddress());
    }
    return apsels;
  }
  // Every port address the DP lists, including ones that were listed but never mapped.
  static std::vector<uint32_t> Listed(SimulatedTarget& target) {
    std::vector<uint32_t> apsels;
    for (const auto& address : target.Dp().ApAddresses()) {
      apsels.push_back(address->NominalAddress());
    }
    return apsels;
  }

  ScopedLogCapture capture_;
};

TEST_F(SimulatedDiscoveryTest, GapsAJtagApAndAnInvalidBase) {
  ChipConfig config = sim::PresetConfig(Preset::Stm32F103Rc);
  sim::AccessPortDef jtag;
  jtag.apsel = 0;
  jtag.kind = sim::AccessPortDef::Kind::JtagAp;
  sim::AccessPortDef invalid = MemPort(3);
  invalid.mem.base = 0xE00FF001;
  config.access_ports = {jtag, MemPort(2), invalid, MemPort(6)};
  SimulatedTarget target(config, ProbeFlavour::Bulk);
  target.Open();
  target.Discover();
  // The JTAG-AP at 0 and the port with the rejected BASE at 3 are listed but not mapped, which
  // leaves 2 and 6.
  EXPECT_EQ(Listed(target), (std::vector<uint32_t>{0, 2, 3, 6}));
  EXPECT_EQ(Mapped(target), (std::vector<uint32_t>{2, 6}));
  EXPECT_TRUE(
      capture_.Console().Contains("Error reading AP#3 IDR: invalid AP BASE value 0xE00FF001"));
  // The core is found on AP2, the first mapped port.
  target.Core().ReadCoreType();
  EXPECT_TRUE(capture_.Console().Contains("CPU core is Cortex-M3"));
}

TEST_F(SimulatedDiscoveryTest, ChipWithoutAMemoryAccessPort) {
  ChipConfig config = sim::PresetConfig(Preset::Stm32F103Rc);
  sim::AccessPortDef jtag;
  jtag.kind = sim::AccessPortDef::Kind::JtagAp;
  // A single JTAG-AP leaves no memory access port through which to build the core.
  config.access_ports = {jtag};
  SimulatedTarget target(config, ProbeFlavour::Hid);
  target.Open();
  target.Discover();
  EXPECT_THROW(target.Core(), Exception);
}

// A DEMCR that drops TRCENA: a chip whose trace is fused off.
class TraceFusedOff final : public sim::Peripheral {
 public:
  // Covers 0xE000ED00–0xE000EDFF. Reads give 0 and writes are accepted but dropped, so DEMCR never
  // shows TRCENA set.
  uint32_t Base() const override { return 0xE000ED00; }
  uint32_t Size() const override { return 0x100; }
  bool Read(uint32_t, unsigned, uint32_t& value) override {
    value = 0;
    return true;
  }
  bool Write(uint32_t, unsigned, uint32_t) override { return true; }
};

TEST_F(SimulatedDiscoveryTest, TrcenaThatNeverSets) {
  ChipConfig config = sim::PresetConfig(Preset::Stm32H743);
  // AP2 becomes an AHB-AP on the debug bus, where DEMCR is not the core's.
  config.access_ports[2].mem.idr = 0x24770011;
  config.debug_peripherals.push_back(std::make_shared<TraceFusedOff>());
  SimulatedTarget target(config, ProbeFlavour::Bulk);
  target.Open();
  try {
    // Discovery times out waiting for TRCENA. The ports mapped before the failure (0, 1 and 2)
    // stay in the DP's map.
    target.Discover();
    FAIL() << "no exception";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "TRCENA enable failed");
  }
  EXPECT_EQ(Mapped(target), (std::vector<uint32_t>{0, 1, 2}));
}

class SimulatedResetTest : public ::testing::Test {
 protected:
  // The words at kFlash and kFlash + 4 are the initial SP and the reset vector; the looping code
  // sits at kFlash + 0x100.
  void Start(uint32_t reset_vector) {
    target_ = std::make_unique<SimulatedTarget>(WithVectors(sim::PresetConfig(Preset::Stm32L471)),
                                                ProbeFlavour::Bulk);
    // Boot memory is aliased at 0: the vector table is read through it.
    target_->Chip().WriteWord(kFlash, kSram + 0x8000);
    target_->Chip().WriteWord(kFlash + 4, reset_vector);
    target_->Chip().WriteWord(kFlash + 0x100, 0xE7FE3001);  // adds r0, #1; b .
    target_->Open();
    target_->Discover();
  }
  // Read from the simulated core directly, without any probe traffic.
  uint32_t Demcr() { return target_->Chip().Core().Demcr(); }

  ScopedLogCapture capture_;
  std::unique_ptr<SimulatedTarget> target_;
};

TEST_F(SimulatedResetTest, VectorCatchStopsAtTheFirstInstruction) {
  Start(kFlash + 0x101);
  CortexM& core = target_->Core();
  core.ResetAndHalt();
  EXPECT_EQ(core.GetState(), State::Halted);
  // The reset vector 0x101 with bit 0 cleared gives 0x100 as the PC.
  EXPECT_EQ(core.ReadCoreRegisterRaw("pc"), kFlash + 0x100);
  EXPECT_EQ(core.ReadCoreRegisterRaw("sp"), kSram + 0x8000);
  EXPECT_EQ(core.ReadCoreRegisterRaw("xpsr") & CortexM::XPSR_T, CortexM::XPSR_T);
  // ResetAndHalt must leave vector catch off after it is done.
  EXPECT_EQ(Demcr() & CortexM::DEMCR_VC_CORERESET, 0u);
  EXPECT_FALSE(capture_.Console().Contains("ERROR"));
  EXPECT_FALSE(capture_.Console().Contains("T bit"));

  // Running from there executes the image's code; a system reset request leaves it running.
  EXPECT_EQ(target_->RunToHalt(), State::Running);
  core.Halt();
  EXPECT_GT(core.ReadCoreRegisterRaw("r0"), 0u);
  core.Reset(CortexM::ResetType::Software);
  EXPECT_EQ(core.GetState(), State::Running);
}

TEST_F(SimulatedResetTest, EvenResetVectorGetsItsTBitRepaired) {
  Start(kFlash + 0x100);
  CortexM& core = target_->Core();
  core.ResetAndHalt();
  EXPECT_EQ(core.GetState(), State::Halted);
  EXPECT_EQ(core.ReadCoreRegisterRaw("xpsr") & CortexM::XPSR_T, CortexM::XPSR_T);
  EXPECT_TRUE(capture_.Console().Contains(
      "T bit in XPSR is invalid; the vector table may be invalid or corrupt, auto fix it"));
}

// With the reset pin held, ResetAndHalt only logs its timeouts; the test clock shows at least 4 s
// waited.
TEST_F(SimulatedResetTest, CoreHeldInResetTimesOut) {
  Start(kFlash + 0x101);
  target_->Chip().SetResetPin(true);
  const auto start = TestClock().Elapsed();
  EXPECT_NO_THROW(target_->Core().ResetAndHalt());
  EXPECT_GE(TestClock().Elapsed() - start, std::chrono::seconds(4));
  EXPECT_TRUE(capture_.Console().Contains("Core did not come out of reset within timeout"));
  EXPECT_TRUE(
      capture_.Console().Contains("Timed out waiting for core to halt after reset (state is 3)"));
  // Releases the pin so nothing later sees a core held in reset.
  target_->Chip().SetResetPin(false);
}

// ARMv7-M leaves S_REGRDY UNKNOWN outside Debug state. Whatever it shows, a register transfer
// on a running core fails: DCRDR's stale value is never passed off as the register, and a
// write that never happened is never taken as done.
TEST(SimulatedRegisterTest, TransfersOnARunningCoreFailWhateverSRegRdyShows) {
  const struct {
    sim::RegisterReadyWhileRunning ready;
    const char* text;
  } cases[] = {
      {sim::RegisterReadyWhileRunning::Clear,
       "core register r0 transfer did not complete (S_REGRDY clear)"},
      {sim::RegisterReadyWhileRunning::Stale,
       "core register r0 transfer failed: the core is not halted"},
  };
  // Each case builds a fresh target with its own S_REGRDY behaviour while running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ChipConfig config = WithVectors(sim::PresetConfig(Preset::Stm32L471));
    config.core.register_ready_while_running = c.ready;
    SimulatedTarget target(config, ProbeFlavour::Bulk);
    target.Chip().WriteWord(kFlash + 0x100, 0xE7FE3001);  // adds r0, #1; b .
    target.Open();
    target.Discover();
    CortexM& core = target.Core();
    core.Halt();
    // The PC points at the looping code, so after Resume the core keeps running and r0 keeps
    // rising.
    core.WriteCoreRegistersRaw({"r0", "r1", "pc", "xpsr"}, {0, 0x1234, kFlash + 0x100, 0x01000000});
    ASSERT_EQ(core.ReadCoreRegisterRaw("r1"), 0x1234u);  // DCRDR now holds 0x1234
    core.Resume();
    ASSERT_EQ(core.GetState(), State::Running);
    try {
      core.ReadCoreRegisterRaw("r0");
      ADD_FAILURE() << "a read on a running core gave a value";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.text);
    }
    // The failed write must not reach r1; the read after Halt shows it still holds 0x1234.
    EXPECT_THROW(core.WriteCoreRegisterRaw("r1", 0x5678), Exception);
    core.Halt();
    EXPECT_EQ(core.ReadCoreRegisterRaw("r1"), 0x1234u);
    // r0 was 0 before Resume, so a value above 0 shows the loop ran.
    EXPECT_GT(core.ReadCoreRegisterRaw("r0"), 0u);
  }
}

TEST_F(SimulatedResetTest, LockedUpCoreIsSeenAndRecoveredByResetAndHalt) {
  Start(kFlash + 0x101);
  CortexM& core = target_->Core();
  core.Halt();
  // udf #0 with no fault handler to take it
  target_->Ap().WriteMemoryBlock32(kSram, std::vector<uint32_t>{0xDE00DE00});
  core.WriteCoreRegistersRaw({"pc", "xpsr"}, {kSram, 0x01000000});
  EXPECT_EQ(target_->RunToHalt(), State::Lockup);
  core.ResetAndHalt();
  EXPECT_EQ(core.GetState(), State::Halted);
  // The reset leaves the locked-up code, and the core halts at the image's reset entry.
  EXPECT_EQ(core.ReadCoreRegisterRaw("pc"), kFlash + 0x100);
}

}  // namespace
}  // namespace ostrella
