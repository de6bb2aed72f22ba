/*
 * Runs Thumb code on a Unicorn Cortex-M core with RAM mapped as plain memory and each peripheral's
 * pages mapped as MMIO, so every access reaches a Peripheral model. Call loads the registers and
 * runs the routine in slices of kSlice instructions. Between slices it advances every peripheral
 * by the slice's time, or by the whole busy time busy_remaining reports when that is longer. The
 * interrupt and MMIO callbacks share halted_ and failure_ with Call: a BKPT sets halted_, a bus
 * error or other exception records the first failure, and each stops the emulator so Call leaves
 * its loop.
 */
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/Peripheral.h"

namespace ostrella::sim::test {

// A bare Cortex-M core on Unicorn for running flash routines against the flash models: RAM,
// the models mapped as MMIO (so they see every access), and time that passes in slices of
// instructions. While a flash operation is in progress the harness jumps to its end, as a
// core that only polls the status register would get there anyway.
class ThumbHarness {
 public:
  struct Ram {
    uint32_t base;
    uint32_t size;
  };
  struct Result {
    bool halted = false;  // reached a BKPT
    std::string failure;  // a bus error, an exception or an emulator error, when not halted
    uint32_t r0 = 0;
    std::chrono::nanoseconds elapsed{0};
  };

  static constexpr std::chrono::nanoseconds kInstructionTime{125};  // 8 MHz, one per cycle
  // One slice is 256 × 125 ns = 32 µs of simulated time.
  static constexpr uint64_t kSlice = 256;

  // Any Unicorn error here is reported to gtest and thrown. engine_ takes the handle right after
  // uc_open, so a later throw in this constructor still closes it.
  ThumbHarness(uc_cpu_arm model, const std::vector<std::shared_ptr<Peripheral>>& peripherals,
               const std::vector<Ram>& ram,
               std::function<std::chrono::nanoseconds()> busy_remaining)
      : peripherals_(peripherals), busy_remaining_(std::move(busy_remaining)) {
    uc_engine* uc = nullptr;
    Check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "uc_open");
    engine_.reset(uc);
    uc_ = uc;
    Check(uc_ctl_set_cpu_model(uc_, model), "uc_ctl_set_cpu_model");
    for (const Ram& r : ram) Check(uc_mem_map(uc_, r.base, r.size, UC_PROT_ALL), "uc_mem_map");
    MapPeripherals();
    // Begin 1 and end 0 follow Unicorn's convention for a hook that covers every address.
    Check(uc_hook_add(uc_, &interrupt_hook_, UC_HOOK_INTR, reinterpret_cast<void*>(&OnInterrupt),
                      this, 1, 0),
          "uc_hook_add");
  }
  ThumbHarness(const ThumbHarness&) = delete;
  ThumbHarness& operator=(const ThumbHarness&) = delete;

  void WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
    Check(uc_mem_write(uc_, address, bytes.data(), bytes.size()), "uc_mem_write");
  }

  // Calls the Thumb routine at `entry` (Thumb bit optional) with r0..r3 = args, returning to
  // `lr` (a BKPT), and runs it until it halts or `limit` of simulated time has passed.
  Result Call(uint32_t entry, std::initializer_list<uint32_t> args, uint32_t sp, uint32_t lr,
              uint32_t r9, std::chrono::nanoseconds limit) {
    static constexpr int kArgumentRegisters[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                                                 UC_ARM_REG_R3};
    // More than four arguments throws. Registers beyond the given arguments keep whatever the
    // previous run left in them.
    if (args.size() > std::size(kArgumentRegisters)) throw std::invalid_argument("args");
    const int* reg = kArgumentRegisters;
    for (uint32_t arg : args) WriteReg(*reg++, arg);
    WriteReg(UC_ARM_REG_SP, sp);
    // The Thumb bit on LR makes the routine's return land on the BKPT in Thumb state.
    WriteReg(UC_ARM_REG_LR, lr | 1u);
    WriteReg(UC_ARM_REG_R9, r9);
    uint32_t pc = entry | 1u;
    Result result;
    halted_ = false;
    failure_.clear();
    while (result.elapsed < limit) {
      // The end address serves as one the run is not meant to reach, so a slice ends after kSlice
      // instructions, on a hook's uc_emu_stop, or on an emulator error. An emulator error is kept
      // only when no hook has already recorded a cause.
      const uc_err err = uc_emu_start(uc_, pc | 1u, 0xFFFFFFFEu, 0, kSlice);
      if (err != UC_ERR_OK && failure_.empty())
        failure_ = std::string("emulator: ") + uc_strerror(err);
      if (halted_ || !failure_.empty()) break;
      // PC reads back without the Thumb bit, which is ORed in again at the next uc_emu_start.
      pc = ReadReg(UC_ARM_REG_PC);
      std::chrono::nanoseconds step = kSlice * kInstructionTime;
      const std::chrono::nanoseconds busy = busy_remaining_();
      // Example: if busy_remaining returns 20 ms, the 32 µs step becomes 20 ms, so the next slice
      // finds the operation over. nanoseconds::max() is never taken as a jump. The limit is
      // checked only before each slice, so elapsed can pass it by one step.
      if (busy > step && busy != std::chrono::nanoseconds::max()) step = busy;
      Advance(step);
      result.elapsed += step;
    }
    result.halted = halted_;
    result.failure = failure_;
    // Neither halted nor failed means the loop ran out of simulated time.
    if (!halted_ && failure_.empty()) result.failure = "time limit";
    result.r0 = ReadReg(UC_ARM_REG_R0);
    return result;
  }

 private:
  // One MMIO mapping, passed to the callbacks as user data. base turns the callback's region
  // offset back into an absolute address.
  struct Region {
    ThumbHarness* harness;
    uint32_t base;
    std::vector<Peripheral*> peripherals;
  };

  static void Check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
      ADD_FAILURE() << what << ": " << uc_strerror(err);
      throw std::runtime_error(what);
    }
  }

  void WriteReg(int reg, uint32_t value) { Check(uc_reg_write(uc_, reg, &value), "uc_reg_write"); }
  uint32_t ReadReg(int reg) {
    uint32_t value = 0;
    Check(uc_reg_read(uc_, reg, &value), "uc_reg_read");
    return value;
  }

  void Advance(std::chrono::nanoseconds elapsed) {
    for (const auto& p : peripherals_) p->Advance(elapsed);
  }

  // Maps each run of 4 KiB pages that peripherals touch as one MMIO region.
  void MapPeripherals() {
    struct Span {
      uint64_t begin;
      uint64_t end;
    };
    std::vector<Span> spans;
    for (const auto& p : peripherals_) {
      const uint64_t begin = p->Base() & ~uint64_t{0xFFF};
      // Example: Base 0x40022010 and Size 0x20 give the page span [0x40022000, 0x40023000).
      const uint64_t end = (uint64_t{p->Base()} + p->Size() + 0xFFF) & ~uint64_t{0xFFF};
      spans.push_back({begin, end});
    }
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> merged;
    for (const Span& s : spans) {
      // Spans that overlap or merely touch (begin equal to the previous end) become one region.
      if (!merged.empty() && s.begin <= merged.back().end) {
        merged.back().end = std::max(merged.back().end, s.end);
      } else {
        merged.push_back(s);
      }
    }
    for (const Span& s : merged) {
      // Each Region lives on the heap, so the pointer handed to Unicorn stays valid as regions_
      // grows.
      auto region = std::make_unique<Region>(Region{this, static_cast<uint32_t>(s.begin), {}});
      for (const auto& p : peripherals_) {
        // A peripheral joins the region that holds its base. The spans were built from whole
        // peripheral ranges, so its range lies inside that region.
        if (p->Base() >= s.begin && p->Base() < s.end) region->peripherals.push_back(p.get());
      }
      Check(uc_mmio_map(uc_, s.begin, s.end - s.begin, &MmioRead, region.get(), &MmioWrite,
                        region.get()),
            "uc_mmio_map");
      regions_.push_back(std::move(region));
    }
  }

  static Peripheral* Find(Region& region, uint32_t address) {
    for (Peripheral* p : region.peripherals) {
      // Comparing the offset with Size avoids the overflow that Base() + Size() could hit at the
      // top of the address space.
      if (address >= p->Base() && address - p->Base() < p->Size()) return p;
    }
    return nullptr;
  }

  void BusFault(const char* access, uint32_t address) {
    // Only the first failure is kept; later bus errors just stop the run.
    if (failure_.empty()) {
      std::ostringstream text;
      text << "bus error on " << access << " at 0x" << std::hex << address;
      failure_ = text.str();
    }
    uc_emu_stop(uc_);
  }

  static uint64_t MmioRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto& region = *static_cast<Region*>(user);
    const auto address = static_cast<uint32_t>(region.base + offset);
    uint32_t value = 0;
    Peripheral* p = Find(region, address);
    // No model at the address, or a model that refuses the access, is a bus error. The read then
    // yields 0 and the run stops.
    if (p == nullptr || !p->Read(address - p->Base(), size, value)) {
      region.harness->BusFault("read", address);
      return 0;
    }
    return value;
  }

  static void MmioWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto& region = *static_cast<Region*>(user);
    const auto address = static_cast<uint32_t>(region.base + offset);
    Peripheral* p = Find(region, address);
    if (p == nullptr || !p->Write(address - p->Base(), size, static_cast<uint32_t>(value))) {
      region.harness->BusFault("write", address);
    }
  }

  static void OnInterrupt(uc_engine* uc, uint32_t intno, void* user) {
    auto* harness = static_cast<ThumbHarness*>(user);
    // Interrupt 7 is the one Call reports as halted (Result::halted, a BKPT). Any other interrupt
    // records its number as the failure.
    if (intno == 7) {
      harness->halted_ = true;
    } else if (harness->failure_.empty()) {
      harness->failure_ = "exception " + std::to_string(intno);
    }
    uc_emu_stop(uc);
  }

  // Owns the engine and closes it with uc_close. uc_ is the same handle, kept as a raw pointer for
  // the calls.
  std::unique_ptr<uc_engine, uc_err (*)(uc_engine*)> engine_{nullptr, &uc_close};
  uc_engine* uc_ = nullptr;
  uc_hook interrupt_hook_ = 0;
  std::vector<std::shared_ptr<Peripheral>> peripherals_;
  std::function<std::chrono::nanoseconds()> busy_remaining_;
  std::vector<std::unique_ptr<Region>> regions_;
  bool halted_ = false;
  std::string failure_;
};

}  // namespace ostrella::sim::test
