/*
 * Runs flash-algorithm routines in a Unicorn Thumb emulator with RAM and memory-mapped simulated
 * peripherals. Each peripheral gets a heap-allocated Window whose pointer goes to Unicorn as hook
 * data; every access advances all peripherals by a microsecond before reaching the peripheral.
 * Call loads arguments, runs from an entry point and counts as success only if an interrupt 7
 * stopped the run without a bus error.
 */
#include "tests/Targets/AlgoEmulator.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <chrono>

namespace ostrella::testing {

// Held by unique_ptr in windows_, so the address passed to Unicorn stays valid as the vector
// grows.
struct AlgoEmulator::Window {
  AlgoEmulator* emulator;
  sim::Peripheral* peripheral;
};

struct AlgoEmulatorHooks {
  using Window = AlgoEmulator::Window;

  static void Tick(AlgoEmulator& emulator) {
    // Advancing time on every bus access lets a routine polling a status register see it change.
    for (sim::Peripheral* p : emulator.peripherals_) p->Advance(std::chrono::microseconds(1));
  }

  static uint64_t Read(uc_engine* uc, uint64_t offset, unsigned size, void* user) {
    auto* window = static_cast<Window*>(user);
    uint32_t value = 0;
    Tick(*window->emulator);
    // The mapping is rounded up to whole pages, so offsets in the padding reach here and are bus
    // errors too; a failed read returns 0 and stops emulation.
    if (offset >= window->peripheral->Size() ||
        !window->peripheral->Read(static_cast<uint32_t>(offset), size, value)) {
      window->emulator->bus_error_ = true;
      uc_emu_stop(uc);
    }
    return value;
  }

  static void Write(uc_engine* uc, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto* window = static_cast<Window*>(user);
    Tick(*window->emulator);
    if (offset >= window->peripheral->Size() ||
        !window->peripheral->Write(static_cast<uint32_t>(offset), size,
                                   static_cast<uint32_t>(value))) {
      window->emulator->bus_error_ = true;
      uc_emu_stop(uc);
    }
  }

  static void Interrupt(uc_engine* uc, uint32_t number, void* user) {
    auto* emulator = static_cast<AlgoEmulator*>(user);
    if (number == 7) emulator->breakpoint_ = true;  // BKPT
    // Any interrupt stops the run; only number 7 counts as a breakpoint.
    uc_emu_stop(uc);
  }
};

namespace {
void Check(uc_err error, const char* what) {
  if (error != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(error));
}
}  // namespace

AlgoEmulator::AlgoEmulator(Cpu cpu, uint32_t ram_base, uint32_t ram_size,
                           std::vector<sim::Peripheral*> peripherals)
    : peripherals_(std::move(peripherals)) {
  Check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "uc_open");
  Check(
      uc_ctl_set_cpu_model(uc_, cpu == Cpu::CortexM3 ? UC_CPU_ARM_CORTEX_M3 : UC_CPU_ARM_CORTEX_M4),
      "cpu model");
  Check(uc_mem_map(uc_, ram_base, ram_size, UC_PROT_ALL), "ram");
  for (sim::Peripheral* p : peripherals_) {
    auto& window = windows_.emplace_back(std::make_unique<Window>(Window{this, p}));
    // Rounds up to whole 4 KiB pages, as Unicorn maps memory by pages: a size of 0x400 maps
    // 0x1000.
    const uint32_t size = (p->Size() + 0xFFF) & ~0xFFFu;
    Check(uc_mmio_map(uc_, p->Base(), size, &AlgoEmulatorHooks::Read, window.get(),
                      &AlgoEmulatorHooks::Write, window.get()),
          "mmio");
  }
  uc_hook hook;
  // A begin above end (1, 0) makes the hook cover all addresses.
  Check(uc_hook_add(uc_, &hook, UC_HOOK_INTR,
                    reinterpret_cast<void*>(&AlgoEmulatorHooks::Interrupt), this, 1, 0),
        "hook");
}

AlgoEmulator::~AlgoEmulator() { uc_close(uc_); }

void AlgoEmulator::WriteRam(uint32_t address, const std::vector<uint8_t>& bytes) {
  Check(uc_mem_write(uc_, address, bytes.data(), bytes.size()), "ram write");
}

void AlgoEmulator::Load(const FlashAlgo& algo) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : algo.Instructions) {
    // Each word is stored little-endian: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  WriteRam(algo.LoadAddress, bytes);
}

uint32_t AlgoEmulator::Register(int reg) const {
  uint32_t value = 0;
  Check(uc_reg_read(uc_, reg, &value), "reg read");
  return value;
}

std::optional<uint32_t> AlgoEmulator::Call(const FlashAlgo& algo, uint32_t entry,
                                           std::vector<uint32_t> arguments, bool init) {
  const int argument_registers[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
  // At most four arguments go in R0 to R3; more are ignored.
  for (size_t i = 0; i < arguments.size() && i < 4; ++i) {
    Check(uc_reg_write(uc_, argument_registers[i], &arguments[i]), "reg");
  }
  // Without init, R9 and SP keep whatever the previous call left.
  if (init) {
    Check(uc_reg_write(uc_, UC_ARM_REG_R9, &algo.StaticBase), "r9");
    Check(uc_reg_write(uc_, UC_ARM_REG_SP, &algo.BeginStack), "sp");
  }
  // The return address is the load address with the Thumb bit, and the check after the run expects
  // the routine to stop there.
  const uint32_t lr = algo.LoadAddress + 1;
  const uint32_t xpsr = 0x01000000;
  Check(uc_reg_write(uc_, UC_ARM_REG_LR, &lr), "lr");
  Check(uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr), "xpsr");
  bus_error_ = false;
  breakpoint_ = false;
  // entry | 1 starts in Thumb state; the run is capped at 5,000,000 instructions with no time
  // limit, so a routine that never hits a breakpoint fails as "no breakpoint".
  const uc_err error = uc_emu_start(uc_, entry | 1, 0xFFFFFFFF, 0, 5'000'000);
  if (error != UC_ERR_OK) {
    ADD_FAILURE() << "emulation failed: " << uc_strerror(error) << " at pc 0x" << std::hex
                  << Register(UC_ARM_REG_PC);
    return std::nullopt;
  }
  if (bus_error_ || !breakpoint_) {
    ADD_FAILURE() << (bus_error_ ? "bus error" : "no breakpoint") << " at pc 0x" << std::hex
                  << Register(UC_ARM_REG_PC);
    return std::nullopt;
  }
  EXPECT_EQ(Register(UC_ARM_REG_PC) & ~1u, algo.LoadAddress) << "stopped elsewhere";
  // R0 is the routine's result.
  return Register(UC_ARM_REG_R0);
}

}  // namespace ostrella::testing

// Unicorn keeps a block of its own when code shares a page with data that the routine writes
// (the L4 image's static word); it is Unicorn's, not ours, so the leak checker skips it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }
