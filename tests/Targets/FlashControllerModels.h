#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "tests/sim/Peripheral.h"

namespace ostrella::testing {

// A block of registers or memory on the bus whose accesses a model handles.
class BusWindow final : public sim::Peripheral {
 public:
  using ReadFn = std::function<bool(uint32_t offset, unsigned size, uint32_t& value)>;
  using WriteFn = std::function<bool(uint32_t offset, unsigned size, uint32_t value)>;
  using AdvanceFn = std::function<void(std::chrono::nanoseconds)>;

  BusWindow(uint32_t base, uint32_t size, ReadFn read, WriteFn write, AdvanceFn advance = {})
      : base_(base),
        size_(size),
        read_(std::move(read)),
        write_(std::move(write)),
        advance_(std::move(advance)) {}

  uint32_t Base() const override { return base_; }
  uint32_t Size() const override { return size_; }
  bool Read(uint32_t offset, unsigned size, uint32_t& value) override {
    return read_(offset, size, value);
  }
  bool Write(uint32_t offset, unsigned size, uint32_t value) override {
    return write_(offset, size, value);
  }
  void Advance(std::chrono::nanoseconds elapsed) override {
    if (advance_) advance_(elapsed);
  }

 private:
  uint32_t base_;
  uint32_t size_;
  ReadFn read_;
  WriteFn write_;
  AdvanceFn advance_;
};

// Main flash cells, erased to 0xFF, with per-page write protection.
struct FlashCells {
  FlashCells(uint32_t size, uint32_t page) : bytes(size, 0xFF), page_size(page) {}
  bool Protected(uint32_t offset) const { return protected_pages.count(offset / page_size) != 0; }
  void ErasePage(uint32_t page);
  uint32_t Get(uint32_t offset, unsigned size) const;
  std::vector<uint8_t> bytes;
  uint32_t page_size;
  std::set<uint32_t> protected_pages;
};

// The STM32F1 flash memory and its program/erase controller (FPEC) after RM0008: key
// register, status, control and address registers; half-word programming.
class F1FlashModel {
 public:
  static constexpr uint32_t kFlashBase = 0x08000000;
  static constexpr uint32_t kRegisterBase = 0x40022000;

  F1FlashModel(uint32_t size, uint32_t page_size);
  std::vector<sim::Peripheral*> Peripherals() { return {&array_, &registers_}; }

  FlashCells cells;
  bool locked = true;
  uint32_t sr = 0;
  uint32_t cr = 0;

 private:
  bool WriteRegister(uint32_t offset, uint32_t value);
  bool ReadRegister(uint32_t offset, uint32_t& value);
  bool Program(uint32_t offset, unsigned size, uint32_t value);
  void StartBusy();

  uint32_t ar_ = 0;
  int key_stage_ = 0;
  int busy_reads_ = 0;
  BusWindow array_;
  BusWindow registers_;
};

// The STM32L4 flash memory (two banks of 256 pages of 2 KiB) and its controller after RM0351,
// the independent watchdog and DBGMCU_IDCODE.
class L4FlashModel {
 public:
  static constexpr uint32_t kFlashBase = 0x08000000;
  static constexpr uint32_t kRegisterBase = 0x40022000;
  static constexpr uint32_t kIwdgBase = 0x40003000;
  static constexpr uint32_t kDbgmcuBase = 0xE0042000;

  explicit L4FlashModel(bool hardware_watchdog);
  std::vector<sim::Peripheral*> Peripherals() { return {&array_, &registers_, &iwdg_, &dbgmcu_}; }

  FlashCells cells;
  bool locked = true;
  bool bus_locked = false;  // a wrong key sequence locks FLASH_CR until reset
  uint32_t sr = 0;
  uint32_t cr = 0;  // LOCK comes from `locked`
  uint32_t acr = 0x600;
  uint32_t optr;
  uint32_t idcode = 0x10076415;
  // Watchdog: running from reset when the option bytes select the hardware one.
  bool iwdg_running;
  bool iwdg_expired = false;
  uint32_t iwdg_pr = 0;
  uint32_t iwdg_rlr = 0xFFF;
  int iwdg_refreshes = 0;

 private:
  bool WriteRegister(uint32_t offset, uint32_t value);
  bool ReadRegister(uint32_t offset, uint32_t& value);
  bool Program(uint32_t offset, unsigned size, uint32_t value);
  void Erase();
  void StartBusy();
  void Tick(std::chrono::nanoseconds elapsed);

  int key_stage_ = 0;
  int busy_reads_ = 0;
  bool iwdg_access_ = false;
  double iwdg_counter_ = 0xFFF;
  bool first_word_pending_ = false;
  uint32_t first_word_offset_ = 0;
  uint32_t first_word_ = 0;
  BusWindow array_;
  BusWindow registers_;
  BusWindow iwdg_;
  BusWindow dbgmcu_;
};

}  // namespace ostrella::testing
