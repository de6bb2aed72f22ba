#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Common/ProgressEvents.h"
#include "core/Flash/FlashEraseModes.h"
#include "core/Flash/FlashOperations.h"
#include "core/Flash/STM32IndependentWatchdog.h"
#include "core/Utils/Clock.h"

namespace ostrella {

class AccessPort;
class CortexM;
class ILogger;
class TargetBase;
struct FlashAlgo;
struct FlashRegion;
struct MemoryRegion;

// Where the filling of a last page that does not end on a program unit changes: 0x00 up to
// `erased_from`, where it reaches into sectors erased only for it, the erased value from there,
// and nothing from `flash_end` on, where the page is programmed short.
struct LastPageFilling {
  static constexpr int64_t kNoBound = std::numeric_limits<int64_t>::max();
  int64_t erased_from = kNoBound;
  int64_t flash_end = kNoBound;
};

// Runs a CMSIS flash algorithm inside the target: the image is written to target RAM once,
// and each routine is called with its arguments in r0-r3, lr pointing at the breakpoint in the
// image's header word, and its status read from r0 once the core has halted there again.
// On top of the calls: chip and sector erase, programming page by page with a read-back
// verify, and clean-up. One runner serves one chip operation, from one thread.
class FlashMemory {
 public:
  // (state, done, total): bytes while programming, percent of 100 while verifying.
  using ProgressCallbackDelegate =
      std::function<void(ProgressEvents state, int32_t done, int32_t total)>;
  using LogCallbackDelegate = std::function<void(const std::string& line)>;

  // Init's address for a target without a flash region.
  static constexpr uint32_t kDefaultFlashAddress = 0x08000000;
  // Init's address that stands for the start of the target's flash region.
  static constexpr uint32_t kFlashRegionStart = 0;
  // Init's clock when the algorithm is told none.
  static constexpr uint32_t kNoClock = 0;
  static constexpr Clock::Duration kRoutineTimeout = std::chrono::seconds(5);
  static constexpr Clock::Duration kEraseAllTimeout = std::chrono::seconds(30);

  // The core, its access port and its debug port must outlive the runner. Nothing is sent to
  // the target here.
  FlashMemory(CortexM& core, std::shared_ptr<const TargetBase> target);
  virtual ~FlashMemory();
  FlashMemory(const FlashMemory&) = delete;
  FlashMemory& operator=(const FlashMemory&) = delete;

  // Whether loading the algorithm starts with a reset that halts the core at its reset vector.
  enum class LoadReset { ResetAndHalt, None };

  // Prepares the algorithm for `op`: loads it on first use and calls its Init routine.
  virtual void Init(FlashOperations op, uint32_t address = kFlashRegionStart,
                    uint32_t clock = kNoClock, LoadReset reset = LoadReset::ResetAndHalt);
  // Ends the active operation through the UnInit routine, when there is one.
  virtual void UnInit();
  // Called before the image is written.
  virtual void PrepareTarget();
  // The algorithm's chip-erase routine.
  virtual void EraseAll();
  // Erases every sector that [address, address + length) touches: by the algorithm's own
  // sector table when the range starts at or after its first sector (the last entry's size
  // holding on to the end of the flash), else by the region's sector size.
  virtual void EraseSectors(const FlashRegion& region, uint32_t address, int64_t length);
  // Erases the target's first flash region.
  virtual void EraseChip();
  // Erases as `mode` asks, programs `data` at `address` page by page and verifies it.
  virtual void Program(std::span<const uint8_t> data, uint32_t address, FlashEraseModes mode);
  // UnInit, RestoreTarget, and the image counts as no longer loaded.
  virtual void Cleanup();
  // Called by Cleanup.
  virtual void RestoreTarget();

  // True when the entry lies inside the loaded image: the test of whether a routine exists.
  bool IsApiValid(uint32_t entry) const;
  // One sector; `address` is the sector's start.
  virtual void EraseSector(const FlashRegion& region, uint32_t address);
  // One page, already padded to the minimum program length.
  void ProgramPage(std::span<const uint8_t> data, uint32_t address);
  // Starts a routine. Absent arguments leave their registers alone; only Init (`init`) sets
  // the static base and the stack.
  void CallFunction(uint32_t pc, std::optional<uint32_t> r0 = std::nullopt,
                    std::optional<uint32_t> r1 = std::nullopt,
                    std::optional<uint32_t> r2 = std::nullopt,
                    std::optional<uint32_t> r3 = std::nullopt, bool init = false);
  // The routine's r0 once the core halts at its breakpoint; -1 when it is still running after
  // `timeout` (the core is then halted). A halt anywhere else (a fault caught by a vector
  // catch, a stray breakpoint) is a failure naming the pc.
  int32_t WaitForCompletion(Clock::Duration timeout = kRoutineTimeout);
  // The pages one after the other through the algorithm's one data buffer, the last one
  // filled up to a whole program unit as `filling` says.
  void ProgramNoneDoubleBuffer(std::span<const uint8_t> data, uint32_t address, int32_t page_count,
                               int32_t page_size, LastPageFilling filling = {});
  // Reports (state, percent truncated, 100).
  void UpdateDownloadProgress(ProgressEvents state, double percent);

  // Absent by default; every report or line is skipped while its callback is absent.
  ProgressCallbackDelegate ProgressCallback;
  LogCallbackDelegate AppendLog;

  FlashOperations ActiveOperation() const { return active_operation_; }
  // LoadAddress + the image's size, modulo 2^32.
  uint32_t AlgoEnd() const { return algo_end_; }
  bool AlgoLoaded() const { return algo_loaded_; }

 protected:
  CortexM& Core() const { return core_; }
  AccessPort& Ap() const;
  ILogger& Log() const { return *logger_; }
  const FlashAlgo& Algo() const { return *algo_; }
  const TargetBase& Target() const { return *target_; }
  void SetAlgoLoaded(bool loaded) { algo_loaded_ = loaded; }
  // Where the routine just started halts when it has ended: only a halt there gives a result.
  void ExpectHaltAt(uint32_t address) { expected_halt_ = address; }

  // Halts the core with one DHCSR write and makes sure it has been performed.
  void HaltThroughDhcsr();
  // The halt that starts Init. Before the algorithm is loaded, the read of the chip's identity
  // code rides along with it.
  void HaltAndQueueIdentity();
  // What comes before the algorithm is loaded: the reset (when asked for), whose first exchange
  // reads the chip's option bytes, then the watchdog stretched when they select it in hardware.
  // From then on it is refreshed before every routine call and every chunk of the read-back.
  void ResetAndGuardWatchdog(LoadReset reset);
  // Calls the Init routine for `op` when there is one; `op` is active afterwards.
  void StartOperation(FlashOperations op, uint32_t address, uint32_t clock);
  // The first flash region of the target's memory map, or the "未找到flash区域" failure.
  std::shared_ptr<const FlashRegion> RequireFlashRegion() const;
  // What Init's address 0 stands for.
  uint32_t DefaultInitAddress() const;
  // What becomes of an image's last unit when the flash ends inside it.
  enum class UnitPastFlashEnd {
    ProgrammedShort,  // the algorithm is told the bytes up to the flash's end
    Refused,          // the hardware writes whole units only
  };
  // `data` at `address` moved down to the program unit `unit` (units counted from the start of
  // the flash region holding it), the bytes in front taken as erased: `data` itself when the
  // address is aligned already, else a copy made in `storage`. An empty image stays as it is.
  // Refuses an image that does not lie inside the target's flash regions (adjacent regions
  // count as one) before anything is erased; a last unit that, filled up, would run past them
  // ends at their end or is refused, as `past_end` says.
  struct AlignedImage {
    std::span<const uint8_t> bytes;
    uint32_t address = 0;
    uint32_t data_address = 0;  // the caller's first byte, inside `bytes`
    int64_t data_end = 0;       // where the caller's bytes end (exclusive)
    int64_t units_end = 0;      // where the last unit, filled up, ends (exclusive)
  };
  AlignedImage ImageInFlash(std::span<const uint8_t> data, uint32_t address, uint32_t unit,
                            UnitPastFlashEnd past_end, std::vector<uint8_t>& storage) const;
  // The erase step of programming `length` bytes at `address`.
  void EraseForProgram(const FlashRegion& region, uint32_t address, int64_t length,
                       FlashEraseModes mode);
  // The erase step of programming `image` unit by unit: every sector that its filled-up units
  // touch is erased, and a line names the sectors that only the filling reaches.
  void EraseForProgram(const FlashRegion& region, const AlignedImage& image, FlashEraseModes mode);
  // Reads the flash back in chunks of `chunk_size` bytes and compares it with `data`.
  void Verify(std::span<const uint8_t> data, uint32_t address, uint32_t chunk_size);
  void Report(ProgressEvents state, int32_t done, int32_t total) const;
  // Passes a line to AppendLog, when the caller gave one.
  void AppendLogLine(const std::string& line) const;

 private:
  // One erase unit, [start, end).
  struct Sector {
    int64_t start = 0;
    int64_t end = 0;
  };
  // The sector holding `address` as an erase that begins at `first` (at or below `address`)
  // steps through them.
  Sector SectorAt(const FlashRegion& region, uint32_t first, int64_t address) const;
  // Where the sectors that the image's own bytes touch end: filling past it lands in sectors
  // erased only because a unit reaches into them.
  int64_t DataSectorsEnd(const FlashRegion& region, const AlignedImage& image) const;
  // Tells the user which sectors beyond the data's own the filled-up units make the erase take.
  void LogFillingErase(const FlashRegion& region, const AlignedImage& image) const;
  void CheckProgramGeometry() const;
  // The flash holding a range: the region holding its start, and where the run of adjacent
  // flash regions from there ends (exclusive).
  struct FlashRun {
    std::shared_ptr<const MemoryRegion> region;
    int64_t end = 0;
  };
  // Refuses [address, address + length) unless the target's flash regions hold it (adjacent
  // regions count as one), `what` naming the range; gives the flash holding it, no region for
  // an empty range.
  FlashRun CheckFitsInFlash(uint32_t address, int64_t length, const std::string& what) const;
  // The wait for a routine whose algorithm declares `declared_ms`.
  static Clock::Duration RoutineTimeout(uint32_t declared_ms);
  // The interrupt program status (xPSR bits 8:0) of the halted core, for diagnostics.
  uint32_t ReadIpsr();

  CortexM& core_;
  std::shared_ptr<ILogger> logger_;
  std::shared_ptr<const FlashAlgo> algo_;
  std::shared_ptr<const TargetBase> target_;
  FlashOperations active_operation_ = FlashOperations::NONE;
  uint32_t algo_end_ = 0;
  uint32_t expected_halt_ = 0;
  bool algo_loaded_ = false;
  STM32IndependentWatchdog watchdog_;
};

}  // namespace ostrella
