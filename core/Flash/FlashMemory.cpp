/*
 * Runs a flash algorithm inside the target from a halted core. Init halts the core and, on first
 * use, resets, guards the watchdog and writes the image to LoadAddress before calling the
 * algorithm's Init routine. Every routine is started by CallFunction, which loads the registers
 * and resumes the core; WaitForCompletion then polls until the core halts at the address set by
 * ExpectHaltAt and returns r0. The erase and image helpers check a range against the target's
 * memory map and step through its sectors before anything is erased. The state shared by these
 * calls is algo_loaded_, active_operation_, expected_halt_ and watchdog_; Cleanup ends it, so that
 * the next Init loads the image again.
 */
#include "core/Flash/FlashMemory.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/CortexM.h"
#include "core/CoreSight/DebugPort.h"
#include "core/Flash/HexLower.h"
#include "core/Logging/LogManager.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Targets/TargetBase.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {
namespace {

// Keeps bits 8:0 of xPSR, the IPSR field.
constexpr uint32_t kIpsrMask = 0x1FF;

}  // namespace

FlashMemory::FlashMemory(CortexM& core, std::shared_ptr<const TargetBase> target)
    : core_(core), logger_(LogManager::GetLogger<FlashMemory>()), target_(std::move(target)) {
  // Both failures are raised before any access, so a runner either holds an algorithm or is never
  // built.
  if (!target_) throw ArgumentNullError("target");
  algo_ = target_->FlashAlgo();
  if (!algo_) throw ArgumentError("target " + target_->Name() + " has no flash algorithm");
  // One instruction is one 32-bit word: an image of 100 words at 0x20000000 ends at 0x20000190.
  algo_end_ = algo_->LoadAddress + 4 * static_cast<uint32_t>(algo_->Instructions.size());
}

FlashMemory::~FlashMemory() = default;

AccessPort& FlashMemory::Ap() const { return core_.Ap(); }

void FlashMemory::HaltThroughDhcsr() {
  // The write is only queued; the Flush makes sure it has reached the core before the caller goes
  // on.
  Ap().WriteMemory(CortexM::DHCSR, CortexM::DHCSR_HALT, 32);
  core_.Dp().Flush();
}

void FlashMemory::HaltAndQueueIdentity() {
  // The identity read is only needed before the first load; after it a plain halt suffices.
  if (algo_loaded_) {
    HaltThroughDhcsr();
    return;
  }
  Ap().WriteMemory(CortexM::DHCSR, CortexM::DHCSR_HALT, 32);
  // Queued behind the halt, so that an identity read that faults cannot keep it from the chip.
  watchdog_ = STM32IndependentWatchdog::QueueIdentity(core_);
  try {
    // This flush sends both the halt and the identity read.
    core_.Dp().Flush();
  } catch (const DAPAccessIntf::TransferFaultError&) {
    // Nothing at the identity address of this chip: not one of the lines. The fault is
    // cleared; the halt goes out once more in case it was the halt that faulted.
    watchdog_ = STM32IndependentWatchdog();
    HaltThroughDhcsr();
  }
}

void FlashMemory::ResetAndGuardWatchdog(LoadReset reset) {
  // The option bytes read out with the reset's first exchange; a reset keeps them as they are.
  watchdog_.QueueOptionBytes();
  // QueueOptionBytes runs before this reset so that the option bytes are read with its first
  // exchange, and the window passed to TakeOptionBytes depends on whether the reset happened.
  if (reset == LoadReset::ResetAndHalt) core_.ResetAndHalt();
  watchdog_.TakeOptionBytes(reset == LoadReset::ResetAndHalt
                                ? STM32IndependentWatchdog::Window::ClearedByReset
                                : STM32IndependentWatchdog::Window::AsFound);
  watchdog_.Stretch();
}

void FlashMemory::Init(FlashOperations op, uint32_t address, uint32_t clock, LoadReset reset) {
  HaltAndQueueIdentity();
  // Address 0 is replaced before the checks below, so the Init routine never receives it.
  if (address == kFlashRegionStart) address = DefaultInitAddress();
  if (active_operation_ != FlashOperations::NONE) {
    // Init for the operation that is already active calls nothing more, though the core has still
    // been halted above.
    if (active_operation_ == op) return;
    UnInit();
  }
  if (!algo_loaded_) {
    // A failure from here on leaves algo_loaded_ false, so the next Init resets and writes the
    // image again.
    ResetAndGuardWatchdog(reset);
    PrepareTarget();
    Ap().WriteMemoryBlock32(algo_->LoadAddress, algo_->Instructions);
    algo_loaded_ = true;
  }
  StartOperation(op, address, clock);
}

void FlashMemory::StartOperation(FlashOperations op, uint32_t address, uint32_t clock) {
  if (IsApiValid(algo_->PcInit)) {
    logger_->LogDebug("algo call init(addr=" + std::to_string(address) +
                      ", clock=" + std::to_string(clock) + ", op=" + ToString(op) + ")");
    // Only this call passes `init`, which sets r9 and sp for every later routine.
    CallFunction(algo_->PcInit, address, clock, static_cast<uint32_t>(op), std::nullopt, true);
    const int32_t result = WaitForCompletion();
    logger_->LogDebug("init result = " + std::to_string(result));
    // -1 is WaitForCompletion's timeout value; any other non-zero result is the routine's own
    // failure code.
    if (result == -1) throw Exception("flash init time out");
    if (result != 0) throw Exception("flash init failure, code = " + std::to_string(result));
  }
  // Reached only after a successful Init routine, or when there is none; a failing Init leaves the
  // previous state in place.
  active_operation_ = op;
}

void FlashMemory::UnInit() {
  if (active_operation_ == FlashOperations::NONE) return;
  if (IsApiValid(algo_->PcUnInit)) {
    logger_->LogDebug("call uninit(" + ToString(active_operation_) + ")");
    // The operation that Init started is passed back to UnInit as its only argument.
    CallFunction(algo_->PcUnInit, static_cast<uint32_t>(active_operation_));
    const int32_t result = WaitForCompletion();
    logger_->LogDebug("uninit result = " + std::to_string(result));
    if (result == -1) throw Exception("flash uninit timed out");
    if (result != 0) throw Exception("flash uninit failure, code = " + std::to_string(result));
  }
  // A failing UnInit throws before this line, so the operation remains active.
  active_operation_ = FlashOperations::NONE;
}

void FlashMemory::PrepareTarget() {}

void FlashMemory::RestoreTarget() {}

void FlashMemory::Cleanup() {
  UnInit();
  RestoreTarget();
  // If UnInit throws, this is skipped and the image still counts as loaded.
  algo_loaded_ = false;
}

void FlashMemory::EraseAll() {
  if (!IsApiValid(algo_->PcEraseAll)) throw NotSupportedError("不支持整片擦除");
  logger_->LogInformation("call erase_all");
  CallFunction(algo_->PcEraseAll);
  // A whole-chip erase gets the fixed 30-second wait, not a timeout declared by the algorithm.
  const int32_t result = WaitForCompletion(kEraseAllTimeout);
  logger_->LogInformation("erase_all result = " + std::to_string(result));
  if (result == -1) throw Exception("flash erase_all timed out");
  if (result != 0) throw Exception("flash erase_all failure, code = " + std::to_string(result));
}

Clock::Duration FlashMemory::RoutineTimeout(uint32_t declared_ms) {
  // An algorithm knows its flash better than the runner does: never wait less than it says.
  return std::max<Clock::Duration>(kRoutineTimeout, std::chrono::milliseconds(declared_ms));
}

void FlashMemory::EraseSector(const FlashRegion& /*region*/, uint32_t address) {
  // `address` must already be a sector start; SectorAt gives EraseSectors such starts.
  CallFunction(algo_->PcEraseSector, address);
  const int32_t result = WaitForCompletion(RoutineTimeout(algo_->EraseSectorTimeoutMs));
  if (result == -1) throw Exception("flash erase sector timed out");
  if (result != 0) throw Exception("flash erase sector failure, code = " + std::to_string(result));
}

FlashMemory::Sector FlashMemory::SectorAt(const FlashRegion& region, uint32_t first,
                                          int64_t address) const {
  const auto& runs = algo_->SectorRuns;
  // Since `address` is never below `first`, which is at or past the first run, std::prev below
  // always has a run to return; upper_bound needs the table sorted by Start.
  if (!runs.empty() && first >= runs.front().Start) {
    // An FLM's last sector size holds on to the end of the device, past the table's end too.
    const auto next = std::upper_bound(
        runs.begin(), runs.end(), address,
        [](int64_t at, const FlashSectorRun& run) { return at < int64_t{run.Start}; });
    const FlashSectorRun& run = *std::prev(next);
    // With a run at 0x08000000 of size 0x4000 and the next at 0x08010000, address 0x08005000 gives
    // the sector 0x08004000-0x08008000, and the end is clipped to the next run's start.
    const int64_t start = run.Start + (address - run.Start) / run.Size * run.Size;
    int64_t end = start + run.Size;
    if (next != runs.end()) end = std::min<int64_t>(end, next->Start);
    return {start, end};
  }
  const uint32_t size = region.SectorSize;
  if (size == 0) {
    throw ArgumentError("flash region " + region.Name +
                        " has a sector size of 0; the sectors to erase cannot be found");
  }
  // Sectors are counted from the region's start: data that begins inside a sector still needs
  // that whole sector erased.
  const int64_t origin = first >= region.Start ? region.Start : first;
  // With a region at 0x08000000 and sectors of 0x800, address 0x08000900 gives
  // 0x08000800-0x08001000.
  const int64_t start = origin + (address - origin) / size * size;
  return {start, start + size};
}

void FlashMemory::EraseSectors(const FlashRegion& region, uint32_t address, int64_t length) {
  if (length <= 0) return;
  const int64_t end = int64_t{address} + length;
  // Each next sector is looked up at the previous one's end; with sectors of 0x800, 0x1000 bytes
  // at 0x08000900 erase the three sectors at 0x08000800, 0x08001000 and 0x08001800.
  for (Sector sector = SectorAt(region, address, address); sector.start < end;
       sector = SectorAt(region, address, sector.end)) {
    EraseSector(region, static_cast<uint32_t>(sector.start));
  }
}

void FlashMemory::EraseChip() {
  // The region is required even when EraseAll is used, so a target without a flash region fails
  // before any erase.
  const auto region = RequireFlashRegion();
  if (IsApiValid(algo_->PcEraseAll)) {
    EraseAll();
  } else {
    EraseSectors(*region, region->Start, region->Length);
  }
}

uint32_t FlashMemory::DefaultInitAddress() const {
  // Algorithms of devices whose flash starts elsewhere may need the real start.
  const auto region = target_->MemoryMap().FirstFlashRegion();
  return region ? region->Start : kDefaultFlashAddress;
}

FlashMemory::FlashRun FlashMemory::CheckFitsInFlash(uint32_t address, int64_t length,
                                                    const std::string& what) const {
  if (length <= 0) return {};
  std::vector<std::shared_ptr<const MemoryRegion>> flash;
  for (const auto& region : target_->MemoryMap().Regions()) {
    // Regions of no length are left out; they could never extend the run below.
    if (region && region->Type == MemoryType::Flash && region->Length > 0) {
      flash.push_back(region);
    }
  }
  const int64_t end = int64_t{address} + length;
  std::shared_ptr<const MemoryRegion> holding_start;
  std::shared_ptr<const MemoryRegion> reached;
  int64_t covered = address;
  // From the region holding the start through the regions that adjoin it, to the run's end.
  for (bool extended = true; extended;) {
    extended = false;
    for (const auto& region : flash) {
      const int64_t region_end = int64_t{region->Start} + region->Length;
      if (region->Start <= covered && covered < region_end) {
        if (!holding_start) holding_start = region;
        reached = region;
        covered = region_end;
        extended = true;
        break;
      }
    }
  }
  // The region returned is the one holding the start; the end is the end of the whole run of
  // adjacent regions.
  if (covered >= end) return {holding_start, covered};
  // When the start lies in no flash region, the message names the first flash region instead.
  if (!reached && !flash.empty()) reached = flash.front();
  std::string text = what + " " + FormatAddress(address) + "-" +
                     FormatAddress(static_cast<uint32_t>(end - 1)) + " 超出Flash区域";
  if (reached) {
    text += " " + reached->Name + " (" + FormatAddress(reached->Start) + "-" +
            FormatAddress(static_cast<uint32_t>(int64_t{reached->Start} + reached->Length - 1)) +
            ")";
  }
  throw Exception(text + "，未擦除任何数据");
}

FlashMemory::AlignedImage FlashMemory::ImageInFlash(std::span<const uint8_t> data, uint32_t address,
                                                    uint32_t unit, UnitPastFlashEnd past_end,
                                                    std::vector<uint8_t>& storage) const {
  const auto n = static_cast<int64_t>(data.size());
  // For empty data this gives no region; the early return below comes before flash.region is read.
  const FlashRun flash = CheckFitsInFlash(address, n, "数据");
  AlignedImage image{.bytes = data,
                     .address = address,
                     .data_address = address,
                     .data_end = int64_t{address} + n,
                     .units_end = int64_t{address} + n};
  // No data, no unit to program: rounding out to one would only erase what the user keeps.
  if (unit == 0 || data.empty()) return image;
  // The algorithm counts its units from the start of the flash it programs, which need not lie
  // on a multiple of a unit that is no power of two.
  const int64_t origin = flash.region->Start;
  // With a region at 0x08000000, a unit of 256 and 0x50 bytes at 0x08000110, the lead is 0x10, so
  // the image starts at 0x08000100.
  const auto lead = static_cast<uint32_t>((address - origin) % unit);
  image.address = address - lead;
  if (const int64_t past = (image.units_end - origin) % unit; past != 0) {
    // In the same example the end 0x08000160 lies 0x60 into a unit and is moved to 0x08000200.
    image.units_end += unit - past;
  }
  if (image.units_end > flash.end) {
    // The flash ends inside the last unit (its size is no multiple of the unit): filling past
    // the end would be written outside it, so the unit stops at the end, unless the hardware
    // writes whole units only.
    if (past_end == UnitPastFlashEnd::Refused) {
      // The filled range runs past the flash run by this branch's own test, so this check throws
      // and names it.
      CheckFitsInFlash(image.address, image.units_end - image.address, "补齐为整页后的数据");
    }
    image.units_end = flash.end;
  }
  if (lead == 0) return image;
  // The lead bytes take the algorithm's erased value; image.bytes then refers to `storage`, which
  // must outlive the image.
  storage.assign(lead, algo_->ErasedValue);
  storage.insert(storage.end(), data.begin(), data.end());
  image.bytes = storage;
  return image;
}

std::shared_ptr<const FlashRegion> FlashMemory::RequireFlashRegion() const {
  auto region = target_->MemoryMap().FirstFlashRegion();
  if (!region) throw ArgumentError("未找到flash区域");
  return region;
}

bool FlashMemory::IsApiValid(uint32_t entry) const { return algo_->HasRoutine(entry); }

void FlashMemory::ProgramPage(std::span<const uint8_t> data, uint32_t address) {
  logger_->LogDebug("ProgramPage开始: 地址=" + FormatAddress(address) +
                    ", 数据长度=" + std::to_string(data.size()));
  // The page is copied into the algorithm's data buffer first; the routine gets the flash address,
  // the length and that buffer in r0-r2.
  Ap().WriteBlockMemoryUnaligned8(algo_->BeginData, data);
  logger_->LogDebug("数据已写入RAM地址: " + FormatAddress(algo_->BeginData));
  logger_->LogDebug("开始调用Flash算法编程页面");
  CallFunction(algo_->PcProgramPage, address, static_cast<uint32_t>(data.size()), algo_->BeginData);
  const int32_t result = WaitForCompletion(RoutineTimeout(algo_->ProgramPageTimeoutMs));
  logger_->LogDebug("ProgramPage完成: 结果=" + std::to_string(result));
  if (result == -1) throw Exception("flash program timed out");
  if (result != 0) throw Exception("flash program failure, code = " + std::to_string(result));
}

void FlashMemory::CallFunction(uint32_t pc, std::optional<uint32_t> r0, std::optional<uint32_t> r1,
                               std::optional<uint32_t> r2, std::optional<uint32_t> r3, bool init) {
  std::vector<std::string> names{"pc"};
  std::vector<uint32_t> values{pc};
  const std::pair<const char*, const std::optional<uint32_t>*> arguments[] = {
      {"r0", &r0}, {"r1", &r1}, {"r2", &r2}, {"r3", &r3}};
  // Absent arguments add no name, so those registers keep whatever the core holds.
  for (const auto& [name, value] : arguments) {
    if (value->has_value()) {
      names.emplace_back(name);
      values.push_back(**value);
    }
  }
  if (init) {
    names.emplace_back("r9");
    values.push_back(algo_->StaticBase);
    names.emplace_back("sp");
    values.push_back(algo_->BeginStack);
  }
  names.emplace_back("lr");
  // Bit 0 set keeps the return in Thumb state, and the routine returns to LoadAddress, which is
  // passed to ExpectHaltAt below.
  values.push_back(algo_->LoadAddress + 1);
  names.emplace_back("xpsr");
  values.push_back(CortexM::XPSR_T);
  // Set before the resume, so WaitForCompletion compares against this routine's halt and not the
  // previous one's.
  ExpectHaltAt(algo_->LoadAddress);
  // A routine of the device's own algorithm may run for seconds without refreshing the watchdog.
  watchdog_.Refresh();
  // All registers are written in one call, and the core resumes only after every one has been set.
  core_.WriteCoreRegistersRaw(names, values);
  core_.Resume();
}

int32_t FlashMemory::WaitForCompletion(Clock::Duration timeout) {
  const Stopwatch stopwatch;
  CortexM::State state = CortexM::State::Running;
  for (;;) {
    // Elapsed time is taken before the poll, so a poll that itself stalls past the timeout still
    // gets one more state check.
    const Clock::Duration elapsed = stopwatch.Elapsed();
    try {
      state = core_.GetState();
    } catch (const DAPAccessIntf::TransferTimeoutError& failure) {
      logger_->LogError("target.get_state probe timeout", &failure);
      // A probe timeout or fault counts as still running, so the wait goes on until the timeout.
      state = CortexM::State::Running;
    } catch (const DAPAccessIntf::TransferFaultError& failure) {
      logger_->LogError("target.get_state probe fault", &failure);
      state = CortexM::State::Running;
    }
    if (state != CortexM::State::Running) break;
    if (elapsed >= timeout) {
      // The routine is stopped before -1 is returned, so the core is halted for the next step.
      HaltThroughDhcsr();
      logger_->LogError("flash operation timed out; IPSR=0x" + HexLower8(ReadIpsr()));
      return -1;
    }
  }
  if (state == CortexM::State::Halted) {
    const auto registers = core_.ReadCoreRegisterRaw(std::vector<std::string>{"r0", "pc"});
    // Index 1 matches "pc" in the names above and index 0 matches "r0".
    const uint32_t pc = registers.at(1);
    if (pc != expected_halt_) {
      throw Exception("flash algorithm routine halted at pc=0x" + HexLower8(pc) + " (IPSR=0x" +
                      HexLower8(ReadIpsr()) + "), not at its breakpoint 0x" +
                      HexLower8(expected_halt_));
    }
    // r0 is reinterpreted as signed, so a routine's 0xFFFFFFFF reads the same as the timeout's -1.
    return static_cast<int32_t>(registers.at(0));
  }
  // Any state other than running or halted ends here; the core is halted before the failure is
  // thrown.
  core_.Halt();
  throw Exception(
      "target was not halted as expected after calling flash algorithm routine (IPSR=0x" +
      HexLower8(ReadIpsr()) + ")");
}

uint32_t FlashMemory::ReadIpsr() { return core_.ReadCoreRegister("xpsr").IntValue & kIpsrMask; }

void FlashMemory::UpdateDownloadProgress(ProgressEvents state, double percent) {
  // The percent is truncated, so 99.7 is reported as 99 of 100.
  Report(state, static_cast<int32_t>(percent), 100);
}

void FlashMemory::Report(ProgressEvents state, int32_t done, int32_t total) const {
  if (ProgressCallback) ProgressCallback(state, done, total);
}

void FlashMemory::AppendLogLine(const std::string& line) const {
  if (AppendLog) AppendLog(line);
}

}  // namespace ostrella
