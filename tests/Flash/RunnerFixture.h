/*
 * Gives flash-runner tests a scripted core and a made-up target whose algorithm routines are
 * lambdas keyed by entry address in the port's routine table. Target() builds a fresh target from
 * algo_, flash_start_ and flash_size_ each time it is called, so a test must change those before
 * it calls Target() or Runner(). Runner() wires the progress and log callbacks into reports_ and
 * lines_. CalledRoutines() and CallsTo() read the port's call log back in call order.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "core/Common/ProgressEvents.h"
#include "core/Flash/FlashMemory.h"
#include "core/Targets/FlashAlgo.h"
#include "core/Targets/MemoryMap.h"
#include "core/Targets/TargetBase.h"
#include "tests/Flash/ScriptedCore.h"
#include "tests/common/CapturingConsole.h"

namespace ostrella {

// Lets gtest print a ProgressEvents in failure messages: the value is used as a position in the
// name array, and any value from 4 up prints ?.
inline void PrintTo(ProgressEvents state, std::ostream* out) {
  static const char* const names[] = {"Start", "Update", "Complete", "Error"};
  const auto index = static_cast<size_t>(state);
  *out << (index < 4 ? names[index] : "?");
}

}  // namespace ostrella

namespace ostrella::test {

// A made-up chip for the scripted core: 256 KiB of flash at 0x08000000 in 4 KiB sectors, and a
// flash algorithm whose routines the scripted core runs as a real one would: erase fills with
// 0xFF, ProgramPage copies the data buffer into flash.
class RunnerFixture : public ::testing::Test {
 public:
  using Report = std::tuple<ProgressEvents, int32_t, int32_t>;

 protected:
  // The routine entries are odd, with the Thumb bit set. The port's routine table and
  // CalledRoutines() use these same values as keys.
  static constexpr uint32_t kLoad = 0x20000000;
  static constexpr uint32_t kInit = 0x20000021;
  static constexpr uint32_t kUnInit = 0x20000031;
  static constexpr uint32_t kEraseAll = 0x20000041;
  static constexpr uint32_t kEraseSector = 0x20000051;
  static constexpr uint32_t kProgramPage = 0x20000061;
  static constexpr uint32_t kStaticBase = 0x20000400;
  static constexpr uint32_t kStack = 0x20001800;
  static constexpr uint32_t kData = 0x20002000;
  static constexpr uint32_t kFlash = 0x08000000;
  static constexpr uint32_t kFlashSize = 0x40000;
  static constexpr uint32_t kSector = 0x1000;

  RunnerFixture() {
    // Sixty-four code words, zero except the first. The routines that actually run come from the
    // port's table below, not from these words.
    algo_.Instructions.assign(64, 0);
    algo_.Instructions[0] = 0xE7FDBE00;
    algo_.LoadAddress = kLoad;
    algo_.PcInit = kInit;
    algo_.PcUnInit = kUnInit;
    algo_.PcEraseAll = kEraseAll;
    algo_.PcEraseSector = kEraseSector;
    algo_.PcProgramPage = kProgramPage;
    algo_.StaticBase = kStaticBase;
    algo_.BeginStack = kStack;
    algo_.BeginData = kData;
    // Four 1 KiB pages to each 4 KiB sector.
    algo_.PageSize = 1024;
    algo_.SectorSize = kSector;
    algo_.MinProgramLength = 8;

    auto& port = Port();
    port.routines[kInit] = [](auto&, auto&) { return Outcome::Returns(0); };
    port.routines[kUnInit] = [](auto&, auto&) { return Outcome::Returns(0); };
    // Erases the whole 256 KiB given by the constants, whatever flash_size_ a test sets.
    port.routines[kEraseAll] = [](ScriptedAccessPort& p, auto&) {
      p.Fill(kFlash, kFlashSize, 0xFF);
      return Outcome::Returns(0);
    };
    // R0 holds the sector's start address; exactly one kSector is filled from there.
    port.routines[kEraseSector] = [](ScriptedAccessPort& p, const Call& call) {
      p.Fill(call.R(0), kSector, 0xFF);
      return Outcome::Returns(0);
    };
    // R0 is the destination, R1 the length and R2 the source buffer in RAM: R1 bytes are copied
    // from R2 to R0.
    port.routines[kProgramPage] = [](ScriptedAccessPort& p, const Call& call) {
      p.SetBytes(call.R(0), p.Bytes(call.R(2), call.R(1)));
      return Outcome::Returns(0);
    };
    // The flash starts out holding something other than the erased value.
    port.Fill(kFlash, 0x4000, 0x5A);
  }

  using Call = ScriptedAccessPort::Call;
  using Outcome = ScriptedAccessPort::Outcome;

  ScriptedAccessPort& Port() { return scripted_.Port(); }
  CortexM& Core() { return scripted_.Core(); }

  // The region's End is inclusive: 0x08000000 + 0x40000 - 1 = 0x0803FFFF. When with_flash is false
  // the target has only the RAM region, which covers kLoad, kStack and kData.
  std::shared_ptr<const TargetBase> Target(bool with_flash = true,
                                           const std::string& name = "TESTCHIP") {
    auto algo = std::make_shared<FlashAlgo>(algo_);
    std::vector<std::shared_ptr<MemoryRegion>> regions;
    auto ram = std::make_shared<RamRegion>();
    ram->Start = 0x20000000;
    ram->Length = 0x10000;
    ram->End = 0x2000FFFF;
    ram->Name = "sram";
    regions.push_back(ram);
    if (with_flash) {
      auto flash = std::make_shared<FlashRegion>();
      flash->Start = flash_start_;
      flash->Length = flash_size_;
      flash->End = flash_start_ + flash_size_ - 1;
      flash->Name = "flash";
      flash->Algo = algo;
      flash->SectorSize = algo_.SectorSize;
      flash->PageSize = algo_.PageSize;
      regions.push_back(flash);
    }
    return std::make_shared<CommonTarget>(name, MemoryMap(std::move(regions)), algo);
  }

  // A runner with both callbacks recording into reports_ and lines_.
  std::unique_ptr<FlashMemory> Runner(bool with_flash = true) {
    auto runner = std::make_unique<FlashMemory>(Core(), Target(with_flash));
    runner->ProgressCallback = [this](ProgressEvents state, int32_t done, int32_t total) {
      reports_.emplace_back(state, done, total);
    };
    runner->AppendLog = [this](const std::string& line) { lines_.push_back(line); };
    return runner;
  }

  // The entries of the routines called so far, by name.
  std::vector<std::string> CalledRoutines() {
    // A call whose pc matches none of the five routine entries is named ?.
    std::vector<std::string> names;
    for (const auto& call : Port().calls) {
      switch (call.pc) {
        case kInit:
          names.push_back("Init");
          break;
        case kUnInit:
          names.push_back("UnInit");
          break;
        case kEraseAll:
          names.push_back("EraseAll");
          break;
        case kEraseSector:
          names.push_back("EraseSector");
          break;
        case kProgramPage:
          names.push_back("ProgramPage");
          break;
        default:
          names.push_back("?");
      }
    }
    return names;
  }

  std::vector<Call> CallsTo(uint32_t entry) {
    std::vector<Call> result;
    for (const auto& call : Port().calls) {
      if (call.pc == entry) result.push_back(call);
    }
    return result;
  }

  bool Logged(std::string_view fragment) { return capture_.Console().Contains(fragment); }

  // Declared first, so it is built before every other member and torn down after them.
  ScopedLogCapture capture_;
  FlashAlgo algo_;
  // Read by Target() when it runs, not when the fixture is built.
  uint32_t flash_start_ = kFlash;
  uint32_t flash_size_ = kFlashSize;
  std::vector<Report> reports_;
  std::vector<std::string> lines_;

 private:
  ScriptedCore scripted_;
};

}  // namespace ostrella::test
