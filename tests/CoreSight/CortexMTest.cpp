/*
 * Exercises CortexM against a FakeCortexCore hooked into the fixture's fake SWD target, so every
 * register access CortexM makes travels as DAP transfers through AP0 to the fake's debug
 * registers. Each test sets fields on core_, such as halted, registers, cpuid or scripted DHCSR
 * values, then checks return values, captured log lines or the accesses the target recorded.
 * Timing checks use the virtual clock, which the fake target advances on each exchange.
 * ResetAndHaltTest also puts a vector table into target memory for the reset sequence.
 */
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/CortexM.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "tests/CoreSight/CoreSightFixture.h"
#include "tests/CoreSight/FakeCortexCore.h"
#include "tests/common/VirtualClock.h"

namespace ostrella {
namespace {

using test::CoreSightFixture;
using test::FakeCortexCore;
using test::FakeSwdTarget;
using State = CortexM::State;
using Strings = std::vector<std::string>;

class CortexMTest : public CoreSightFixture {
 protected:
  // Flushing before clearing the log keeps the accesses made while building the access port and
  // CortexM out of every test's counts.
  void SetUp() override {
    Bring();
    ap_ = AccessPort::Create(*dp_, std::make_shared<APv1Address>(0));
    cortex_ = std::make_unique<CortexM>(*probe_, *dp_, *ap_);
    dp_->Flush();
    target_->ClearLog();
  }

  // Counts writes to AP0 offset 0x0C in the target's log; rfind at position 0 is a prefix test on
  // the "W AP0 0C value" text the fake records.
  int DrwWrites() const {
    int writes = 0;
    for (const auto& access : target_->Accesses()) writes += access.rfind("W AP0 0C", 0) == 0;
    return writes;
  }

  // Built with the fixture and before ap_ and cortex_, so its hooks are on the target before SetUp
  // creates anything that touches memory.
  FakeCortexCore core_{*target_};
  std::unique_ptr<AccessPort> ap_;
  std::unique_ptr<CortexM> cortex_;
};

TEST_F(CortexMTest, StateFromDhcsr) {
  // In the fake's own terms, 0x00010000 is register ready, 0x00020000 halted, 0x00040000 sleeping,
  // 0x00080000 lockup, 0x01000000 retired and 0x02000000 reset.
  struct Case {
    std::deque<uint32_t> reads;
    State state;
  };
  // Taken together, lockup outranks halt and sleep, sleep outranks halt, and a set reset bit leads
  // to a second read that picks Reset, Halted or Running.
  const Case cases[] = {
      {{0x00030000}, State::Halted},
      {{0x02000000, 0x02000000}, State::Reset},
      {{0x02020000, 0x01000000}, State::Halted},   // out of reset by the second read
      {{0x02000000, 0x03000000}, State::Running},  // it retired instructions meanwhile
      {{0x000A0000}, State::Lockup},
      {{0x000C0000}, State::Lockup},
      {{0x00060000}, State::Sleeping},
      {{0x01010000}, State::Running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reads.front());
    core_.scripted_dhcsr = c.reads;
    EXPECT_EQ(cortex_->GetState(), c.state);
    // Every scripted value is consumed, so with the reset bit set GetState reads DHCSR a second
    // time.
    EXPECT_TRUE(core_.scripted_dhcsr.empty());
  }
}

TEST_F(CortexMTest, RegisterNumbers) {
  const std::pair<const char*, int32_t> cases[] = {
      {"r0", 0},       {"R12", 12},   {"sp", 13},      {"r13", 13},       {"LR", 14},
      {"r14", 14},     {"pc", 15},    {"R15", 15},     {"xPSR", 16},      {"msp", 17},
      {"psp", 18},     {"cfbp", 20},  {"control", -4}, {"faultmask", -3}, {"basepri", -2},
      {"PRIMASK", -1}, {"fpscr", 33}, {"s0", 64},      {"S31", 95},
  };
  for (const auto& [name, number] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CortexM::RegisterNameToIndex(name), number);
  }
  // Valid names, in any case and including aliases such as sp, lr and pc, log nothing; an unknown
  // name maps to 0 and logs one line naming it.
  EXPECT_FALSE(HasLine("cannot find"));
  EXPECT_EQ(CortexM::RegisterNameToIndex("r16"), 0);
  EXPECT_TRUE(HasLine("[CortexM.Static] cannot find r16 core register"));
}

TEST_F(CortexMTest, RegisterListIsReadInOneExchange) {
  core_.halted = true;  // register transfers take place in Debug state
  core_.registers[15] = 0x08000124;
  core_.registers[0] = 0x11;
  EXPECT_EQ(cortex_->ReadCoreRegisterRaw(Strings{"PC", "r0"}),
            (std::vector<uint32_t>{0x08000124, 0x11}));
  // Both registers travel in one DAP transfer packet, and an empty list returns an empty vector.
  EXPECT_EQ(target_->TransferPackets().size(), 1u);
  EXPECT_TRUE(cortex_->ReadCoreRegisterRaw(Strings{}).empty());
}

TEST_F(CortexMTest, CfbpBytes) {
  core_.halted = true;  // register transfers take place in Debug state
  // Selector 20 holds four bytes: primask in bits 7:0, basepri in 15:8, faultmask in 23:16 and
  // control in 31:24.
  core_.registers[20] = 0x04030201;
  const std::pair<const char*, uint32_t> reads[] = {
      {"primask", 0x01}, {"basepri", 0x02}, {"faultmask", 0x03}, {"control", 0x04}};
  for (const auto& [name, value] : reads) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cortex_->ReadCoreRegisterRaw(name), value);
  }
  // Only byte 1 changes: 0x04030201 becomes 0x04032001.
  cortex_->WriteCoreRegisterRaw("basepri", 0x20);
  EXPECT_EQ(core_.registers[20], 0x04032001u);
  // Only each value's low byte is used: 0x1AA puts 0xAA in byte 0 and 0xBB goes to byte 3, giving
  // 0xBB0320AA.
  cortex_->WriteCoreRegistersRaw({"primask", "control"}, {0x1AA, 0xBB});
  EXPECT_EQ(core_.registers[20], 0xBB0320AAu);
  // Every byte went through the combined register.
  for (const auto& access : target_->Accesses()) {
    // A DCRSR value with 0x00010000 set is a register write in the fake, so each one must select
    // 20, which is 0x14.
    if (access.rfind("W AP0 0C 0001", 0) == 0) {
      EXPECT_EQ(access, "W AP0 0C 00010014");
    }
  }
}

TEST_F(CortexMTest, UnknownNameReadsR0ButIsNeverWritten) {
  core_.halted = true;  // register transfers take place in Debug state
  core_.registers[0] = 0x1234;
  EXPECT_EQ(cortex_->ReadCoreRegisterRaw("r99"), 0x1234u);
  EXPECT_TRUE(HasLine("cannot find r99 core register"));
  target_->ClearLog();
  // The unknown name fails the whole write before anything is sent: r1, listed first, stays 0 and
  // no DRW write appears even after a flush.
  EXPECT_THROW(cortex_->WriteCoreRegistersRaw({"r1", "r99"}, {5, 6}), ArgumentError);
  EXPECT_EQ(core_.registers[0], 0x1234u);
  EXPECT_EQ(core_.registers[1], 0u);
  dp_->Flush();
  EXPECT_EQ(DrwWrites(), 0);
}

TEST_F(CortexMTest, FpscrIsRefusedWithoutAnFpu) {
  // The unary plus turns each captureless lambda into a function pointer so the list has one
  // element type; with mvfr0 left at 0, every FPU name, read or written, alone or in a list, fails
  // with the same message.
  for (auto attempt : {+[](CortexM& c) { c.ReadCoreRegisterRaw("fpscr"); },
                       +[](CortexM& c) { c.WriteCoreRegisterRaw("FPSCR", 0); },
                       +[](CortexM& c) { c.ReadCoreRegister("s0"); },
                       +[](CortexM& c) {
                         c.ReadCoreRegisterRaw(std::vector<std::string>{"r0", "s31"});
                       },
                       +[](CortexM& c) { c.WriteCoreRegisterRaw("S5", 0); }}) {
    try {
      attempt(*cortex_);
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "attempt to read FPU register without FPU");
    }
  }
  dp_->Flush();
  EXPECT_TRUE(target_->Accesses().empty());
}

TEST_F(CortexMTest, FloatRegistersGiveTheirIeeeValue) {
  // A nonzero MVFR0 read by ReadCoreType is what makes HasFpu true.
  core_.mvfr0 = 0x10110021;  // FPv4-SP
  cortex_->ReadCoreType();
  EXPECT_TRUE(cortex_->HasFpu());
  core_.halted = true;  // register transfers take place in Debug state
  // These are the IEEE 754 single-precision patterns of 1.0 and -10.0; s0 and s1 use selectors 64
  // and 65.
  core_.registers[64] = 0x3F800000;
  core_.registers[65] = 0xC1200000;
  core_.registers[1] = 0x3F800000;
  const auto s0 = cortex_->ReadCoreRegister("s0");
  EXPECT_EQ(s0.Kind, MyDynamicValue::ValueKind::Float);
  EXPECT_EQ(s0.FloatValue, 1.0f);
  EXPECT_EQ(cortex_->ReadCoreRegister("s1").FloatValue, -10.0f);
  // The same bits in r1 come back as an integer, so the kind follows the register, not the value.
  const auto r1 = cortex_->ReadCoreRegister("r1");
  EXPECT_EQ(r1.Kind, MyDynamicValue::ValueKind::Integer);
  EXPECT_EQ(r1.IntValue, 0x3F800000u);
}

TEST_F(CortexMTest, RegisterNotReadyFails) {
  // DHCSR then lacks 0x00010000 and every transfer throws; the last call also passes two values
  // for one name.
  core_.register_ready = false;
  EXPECT_THROW(cortex_->ReadCoreRegisterRaw("r0"), Exception);
  EXPECT_THROW(cortex_->WriteCoreRegisterRaw("r0", 1), Exception);
  EXPECT_THROW(cortex_->WriteCoreRegistersRaw({"r0"}, {1, 2}), Exception);
}

TEST_F(CortexMTest, HaltAndResume) {
  // Resuming a core that is already running writes nothing to DRW.
  cortex_->Resume();
  EXPECT_EQ(DrwWrites(), 0);
  cortex_->Halt();
  EXPECT_TRUE(core_.halted);
  EXPECT_EQ(cortex_->GetState(), State::Halted);
  cortex_->Resume();
  EXPECT_FALSE(core_.halted);
  EXPECT_EQ(cortex_->GetState(), State::Running);
}

TEST_F(CortexMTest, CoreTypeFromCpuid) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0x410FC241, "CPU core is Cortex-M4"},  {0x410FC271, "CPU core is Cortex-M7"},
      {0x410CC601, "CPU core is Cortex-M0+"}, {0x410FD214, "CPU core is Cortex-M33"},
      {0x410FC999, "Unknown core"},           {0x510FC231, "CPU implementer is not ARM!"},
  };
  for (const auto& [cpuid, line] : cases) {
    SCOPED_TRACE(line);
    capture_.Console().Clear();
    core_.cpuid = cpuid;
    cortex_->ReadCoreType();
    EXPECT_TRUE(HasLine(line));
  }
}

class ResetAndHaltTest : public CortexMTest {
 protected:
  // Initial stack pointer at offset 0 and reset vector at offset 4 of the fake's default
  // vector_table; bit 0 of the vector is the Thumb bit.
  void Vectors(uint32_t reset_vector) {
    target_->SetWord(0x08000000, 0x20001000);
    target_->SetWord(0x08000004, reset_vector);
  }
};

TEST_F(ResetAndHaltTest, StopsAtTheResetVectorWithTheCatchCleared) {
  Vectors(0x08000101);
  const auto start = TestClock().Elapsed();
  cortex_->ResetAndHalt();
  EXPECT_GE(TestClock().Elapsed() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(core_.resets, 1);
  EXPECT_EQ(cortex_->GetState(), State::Halted);
  // The fake clears bit 0 for pc, so 0x08000101 becomes 0x08000100, and moves that bit to xPSR bit
  // 24, giving 0x01000000.
  EXPECT_EQ(cortex_->ReadCoreRegisterRaw("pc"), 0x08000100u);
  EXPECT_EQ(cortex_->ReadCoreRegisterRaw("xpsr"), 0x01000000u);
  // The fake halts after reset only while DEMCR bit 0 is set, so ResetAndHalt sets it beforehand
  // and clears it afterwards.
  EXPECT_EQ(core_.demcr & 1u, 0u);
  EXPECT_FALSE(HasLine("ERROR"));
  EXPECT_FALSE(HasLine("T bit"));
}

TEST_F(ResetAndHaltTest, RepairsAnEvenResetVector) {
  Vectors(0x08000100);
  cortex_->ResetAndHalt();
  // With an even vector the fake leaves xPSR at 0; CortexM writes 0x01000000 and logs the repair.
  EXPECT_EQ(core_.registers[16], 0x01000000u);
  EXPECT_TRUE(
      HasLine("T bit in XPSR is invalid; the vector table may be invalid or corrupt, auto fix it"));
}

TEST_F(ResetAndHaltTest, CoreHeldInResetTimesOutWithoutRaising) {
  // DHCSR keeps the reset bit and never shows halt, so both waits run out, 4 s or more together,
  // and end in log lines, not an exception.
  core_.held_in_reset = true;
  const auto start = TestClock().Elapsed();
  EXPECT_NO_THROW(cortex_->ResetAndHalt());
  EXPECT_GE(TestClock().Elapsed() - start, std::chrono::seconds(4));
  EXPECT_TRUE(HasLine("Core did not come out of reset within timeout"));
  EXPECT_TRUE(HasLine("Timed out waiting for core to halt after reset (state is 3)"));
}

TEST_F(ResetAndHaltTest, LockupEndsTheWaitAtOnce) {
  Vectors(0x08000101);
  core_.lockup = true;
  const auto start = TestClock().Elapsed();
  cortex_->ResetAndHalt();
  EXPECT_LT(TestClock().Elapsed() - start, std::chrono::milliseconds(200));
  EXPECT_FALSE(HasLine("Timed out"));
  EXPECT_EQ(cortex_->GetState(), State::Lockup);
}

TEST_F(ResetAndHaltTest, UnreachableCoreIsReportedAsSuch) {
  Vectors(0x08000101);
  // After the first reset every AP read gets ack 3, and that TransferError escapes ResetAndHalt
  // after the log line.
  target_->ack_override = [&](const FakeSwdTarget::Access& a) -> std::optional<uint8_t> {
    if (core_.resets > 0 && a.ap && a.read) return 3;
    return std::nullopt;
  };
  EXPECT_THROW(cortex_->ResetAndHalt(), DAPAccessIntf::TransferError);
  EXPECT_TRUE(HasLine("Core is not accessible after reset"));
}

TEST_F(CortexMTest, SystemResetRequest) {
  cortex_->Reset(CortexM::ResetType::Software);
  EXPECT_EQ(core_.resets, 1);
  target_->ack_override = [](const FakeSwdTarget::Access& a) -> std::optional<uint8_t> {
    // Ack 3 on the AIRCR write is swallowed by a software reset, while a hardware reset is not
    // available at all.
    if (a.ap && !a.read && a.value == CortexM::AIRCR_SYSRESETREQ) return 3;
    return std::nullopt;
  };
  EXPECT_NO_THROW(cortex_->Reset(CortexM::ResetType::Software));
  EXPECT_THROW(cortex_->Reset(CortexM::ResetType::Hardware), NotImplementedError);
}

}  // namespace
}  // namespace ostrella
