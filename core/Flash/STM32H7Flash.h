#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/Flash/FlashMemory.h"

namespace ostrella {

// The STM32H743's runner. The device's own CMSIS algorithm still initialises and erases, but
// the data goes through a small loader of ours at 0x24000000 (AXI SRAM): the host streams
// 32-byte flash words into a 16 KiB ring behind the loader while the loader writes them into
// the bank they belong to through the flash interface, so the probe and the flash work at the
// same time instead of taking turns page by page. The host unlocks both banks before and locks
// them after.
class STM32H7Flash : public FlashMemory {
 public:
  static constexpr uint32_t kLoaderAddress = 0x24000000;
  static constexpr uint32_t kLoaderSize = 108;
  // Offset of the loader's own breakpoint, where it halts when it has ended.
  static constexpr uint32_t kLoaderBreakpoint = 0x64;

  // Flash interface (RM0433): bank 2's registers lie kBank2Registers above bank 1's.
  static constexpr uint32_t kFlashInterface = 0x52002000;
  static constexpr uint32_t kBank2Registers = 0x100;
  static constexpr uint32_t FLASH_KEYR1 = kFlashInterface + 0x04;
  static constexpr uint32_t FLASH_CR1 = kFlashInterface + 0x0C;
  static constexpr uint32_t FLASH_SR1 = kFlashInterface + 0x10;
  static constexpr uint32_t FLASH_KEYR2 = FLASH_KEYR1 + kBank2Registers;
  static constexpr uint32_t FLASH_CR2 = FLASH_CR1 + kBank2Registers;
  static constexpr uint32_t FLASH_SR2 = FLASH_SR1 + kBank2Registers;
  static constexpr uint32_t kCrLock = 1u << 0;
  static constexpr uint32_t kKey1 = 0x45670123;
  static constexpr uint32_t kKey2 = 0xCDEF89AB;
  // The ring: write pointer cell at the first word behind the loader, read pointer cell after
  // it, then the data area up to the end.
  static constexpr uint32_t kBlockSize = 32;
  static constexpr uint32_t kRingBase = kLoaderAddress + 4 * ((kLoaderSize + 3) / 4);
  static constexpr uint32_t kReadPointerCell = kRingBase + 4;
  static constexpr uint32_t kDataStart = kRingBase + 8;
  static constexpr uint32_t kRingSize = 0x4008;
  static constexpr uint32_t kRingEnd = kRingBase + kRingSize;

  // How long the host waits for the loader to free a slot before it gives up: 2,500 polls
  // that find the ring full, 2 ms apart; the next one gives up.
  static constexpr int kFullRingPolls = 2500;
  static constexpr Clock::Duration kFullRingPause = std::chrono::milliseconds(2);
  static constexpr uint32_t kVerifyChunkSize = 1024;

  STM32H7Flash(CortexM& core, std::shared_ptr<const TargetBase> target);

  // Loads the algorithm and the loader together, then calls the algorithm's Init routine. A
  // different operation is started without ending the active one.
  void Init(FlashOperations op, uint32_t address = kFlashRegionStart, uint32_t clock = kNoClock,
            LoadReset reset = LoadReset::ResetAndHalt) override;
  // The algorithm's UnInit is never called on this chip.
  void UnInit() override;
  // Pads to whole flash words, erases as `mode` asks, streams the data through the loader,
  // locks the interface and verifies in 1 KiB chunks.
  void Program(std::span<const uint8_t> data, uint32_t address, FlashEraseModes mode) override;
  // Nothing to clean up: the chip reset that ends a download locks the interface.
  void Cleanup() override;

  // Unlocks FLASH_CR1 and FLASH_CR2 with the key sequence, each unless already unlocked.
  void UnlockFlash();
  uint32_t ReadFlashReg(uint32_t address);
  // The data itself when its length is a multiple of 32, else a copy padded with 0x00.
  static std::vector<uint8_t> PadToMultipleOf32(std::span<const uint8_t> data);
  // Starts the loader: r0 ring base, r1 = r0 + size, r2 flash address, r3 block count, r4
  // block size, r5 flash interface. Leaves lr, sp and r9 as the Init routine left them.
  void CallLoader(uint32_t pc, uint32_t r0, uint32_t size, uint32_t r2, uint32_t r3, uint32_t r4,
                  uint32_t r5);

  const std::vector<uint8_t>& LoaderCode() const { return loader_code_; }
  uint32_t LoaderAddress() const { return kLoaderAddress; }

 private:
  struct FeedResult {
    bool gave_up = false;
    int32_t queued = 0;
  };

  // Keeps the ring filled until every block is queued, the loader reports a flash error, or
  // the ring stays full too long.
  FeedResult FeedRing(std::span<const uint8_t> data);
  void LogStalledLoader();
  // A read pointer that is neither 0 nor a block slot of the ring.
  [[noreturn]] void FailOnReadPointer(uint32_t read_pointer);
  void LockFlash();

  std::vector<uint8_t> loader_code_;
};

}  // namespace ostrella
