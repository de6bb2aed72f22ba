#include "core/Flash/STM32H7Flash.h"

#include <algorithm>
#include <string>

#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/CortexM.h"
#include "core/CoreSight/DebugPort.h"
#include "core/Flash/HexLower.h"
#include "core/Flash/STM32H7LoaderImage.h"
#include "core/Logging/ILogger.h"
#include "core/Targets/FlashAlgo.h"
#include "core/Targets/MemoryRegion.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {
STM32H7Flash::STM32H7Flash(CortexM& core, std::shared_ptr<const TargetBase> target)
    : FlashMemory(core, std::move(target)),
      loader_code_(kSTM32H7LoaderImage.begin(), kSTM32H7LoaderImage.end()) {}

void STM32H7Flash::Init(FlashOperations op, uint32_t address, uint32_t clock, LoadReset reset) {
  HaltAndQueueIdentity();
  if (address == kFlashRegionStart) address = DefaultInitAddress();
  if (ActiveOperation() != FlashOperations::NONE && ActiveOperation() == op) return;
  if (!AlgoLoaded()) {
    // The loader refreshes the watchdog once a block while it streams.
    ResetAndGuardWatchdog(reset);
    HaltThroughDhcsr();
    Ap().WriteMemoryBlock32(Algo().LoadAddress, Algo().Instructions);
    Ap().WriteBlockMemoryUnaligned8(kLoaderAddress, loader_code_);
    SetAlgoLoaded(true);
  }
  StartOperation(op, address, clock);
}

void STM32H7Flash::UnInit() {}

void STM32H7Flash::Cleanup() {}

uint32_t STM32H7Flash::ReadFlashReg(uint32_t address) {
  return Ap().ReadMemory(address, 32, true).Value();
}

void STM32H7Flash::UnlockFlash() {
  // Each bank has its own lock; data may lie in either.
  for (const uint32_t bank : {0u, kBank2Registers}) {
    if ((ReadFlashReg(FLASH_CR1 + bank) & kCrLock) == 0) continue;
    Ap().WriteMemory(FLASH_KEYR1 + bank, kKey1, 32);
    Ap().WriteMemory(FLASH_KEYR1 + bank, kKey2, 32);
    if ((ReadFlashReg(FLASH_CR1 + bank) & kCrLock) != 0) throw Exception("Unlock flash failed");
  }
}

void STM32H7Flash::LockFlash() {
  // LOCK set, PG and every other control bit cleared in both banks; performed before anything
  // else, so the interface is locked whatever happens next.
  Ap().WriteMemory(FLASH_CR1, kCrLock, 32);
  Ap().WriteMemory(FLASH_CR2, kCrLock, 32);
  Core().Dp().Flush();
}

std::vector<uint8_t> STM32H7Flash::PadToMultipleOf32(std::span<const uint8_t> data) {
  std::vector<uint8_t> padded(data.begin(), data.end());
  if (padded.size() % kBlockSize != 0) {
    padded.resize((padded.size() / kBlockSize + 1) * kBlockSize, 0x00);
  }
  return padded;
}

void STM32H7Flash::CallLoader(uint32_t pc, uint32_t r0, uint32_t size, uint32_t r2, uint32_t r3,
                              uint32_t r4, uint32_t r5) {
  ExpectHaltAt((pc & ~1u) + kLoaderBreakpoint);
  Core().WriteCoreRegistersRaw({"pc", "r0", "r1", "r2", "r3", "r4", "r5", "xpsr"},
                               {pc, r0, r0 + size, r2, r3, r4, r5, CortexM::XPSR_T});
  Core().Resume();
}

void STM32H7Flash::Program(std::span<const uint8_t> data, uint32_t address, FlashEraseModes mode) {
  // Whole flash words only: a start inside one goes down to its start, the bytes in front
  // programmed as erased, and a flash word that would end past the flash is refused.
  std::vector<uint8_t> storage;
  const AlignedImage image =
      ImageInFlash(data, address, kBlockSize, UnitPastFlashEnd::Refused, storage);
  address = image.address;
  const std::vector<uint8_t> padded = PadToMultipleOf32(image.bytes);
  const auto n = static_cast<int32_t>(padded.size());

  HaltThroughDhcsr();
  UnlockFlash();
  const auto region = RequireFlashRegion();
  AppendLogLine("找到Flash区域: 起始地址=" + FormatAddress(region->Start) +
                ", 大小=" + std::to_string(region->Length));
  EraseForProgram(*region, address, n, mode);

  Log().LogInformation("rp addr=" + HexLower8(kReadPointerCell) +
                       ", wp addr=" + HexLower8(kRingBase) + ",fifo end=" + HexLower8(kRingEnd));
  Ap().WriteMemory(kRingBase, kDataStart, 32);
  Ap().WriteMemory(kReadPointerCell, kDataStart, 32);
  CallLoader(kLoaderAddress, kRingBase, kRingSize, address, static_cast<uint32_t>(n) / kBlockSize,
             kBlockSize, kFlashInterface);
  Report(ProgressEvents::Start, 0, n);

  const FeedResult fed = FeedRing(padded);
  if (!fed.gave_up) {
    Report(ProgressEvents::Complete, fed.queued, n);
    // The loader's status is not needed: a block that did not reach flash fails the verify.
    WaitForCompletion(kEraseAllTimeout);
  }
  LockFlash();
  AppendLogLine("开始校验数据...");
  Verify(padded, address, kVerifyChunkSize);
}

STM32H7Flash::FeedResult STM32H7Flash::FeedRing(std::span<const uint8_t> data) {
  const auto total = static_cast<int32_t>(data.size());
  FeedResult result;
  uint32_t write_pointer = kDataStart;
  size_t position = 0;
  int64_t blocks = static_cast<int64_t>(data.size() / kBlockSize);
  int fruitless_polls = 0;
  while (blocks > 0) {
    const uint32_t read_pointer = ReadFlashReg(kReadPointerCell);
    if (read_pointer == 0) {
      Log().LogError("flash write aborted");
      break;
    }
    if (read_pointer < kDataStart || read_pointer >= kRingEnd ||
        (read_pointer - kDataStart) % kBlockSize != 0) {
      FailOnReadPointer(read_pointer);
    }
    // One block always stays free, so a full ring never looks empty, and no write crosses
    // the ring's end.
    int64_t free_bytes;
    if (read_pointer > write_pointer) {
      free_bytes = int64_t{read_pointer} - write_pointer - kBlockSize;
    } else if (read_pointer > kDataStart) {
      free_bytes = int64_t{kRingEnd} - write_pointer;
    } else {
      free_bytes = int64_t{kRingEnd} - write_pointer - kBlockSize;
    }
    if (free_bytes <= 0) {
      SleepFor(kFullRingPause);
      if (fruitless_polls == kFullRingPolls) {
        result.gave_up = true;
        LogStalledLoader();
        break;
      }
      ++fruitless_polls;
      continue;
    }
    fruitless_polls = 0;
    const int64_t count = std::min<int64_t>(free_bytes, blocks * kBlockSize);
    Ap().WriteBlockMemoryUnaligned8(write_pointer,
                                    data.subspan(position, static_cast<size_t>(count)));
    position += static_cast<size_t>(count);
    result.queued += static_cast<int32_t>(count);
    blocks -= count / kBlockSize;
    write_pointer += static_cast<uint32_t>(count);
    Report(ProgressEvents::Update, result.queued, total);
    if (write_pointer >= kRingEnd) write_pointer = kDataStart;
    Ap().WriteMemory(kRingBase, write_pointer, 32);
  }
  return result;
}

void STM32H7Flash::LogStalledLoader() {
  Log().LogError("timeout wating for algorithm");
  // Core registers can be read only from a halted core; halting also keeps the loader from
  // writing on once the interface is locked.
  HaltThroughDhcsr();
  const uint32_t r0 = Core().ReadCoreRegisterRaw(std::vector<std::string>{"r0"}).at(0);
  Log().LogInformation("read r0=" + HexLower8(r0));
  const uint32_t read_pointer = ReadFlashReg(kReadPointerCell);
  const uint32_t write_pointer = ReadFlashReg(kRingBase);
  Log().LogInformation("read=" + HexLower8(read_pointer) + ",write=" + HexLower8(write_pointer));
}

void STM32H7Flash::FailOnReadPointer(uint32_t read_pointer) {
  HaltThroughDhcsr();
  LockFlash();
  throw Exception("flash loader read pointer 0x" + HexLower8(read_pointer) +
                  " lies outside its ring buffer 0x" + HexLower8(kDataStart) + "-0x" +
                  HexLower8(kRingEnd));
}

}  // namespace ostrella
