#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreSight/AccessPort.h"
#include "core/Flash/FlashMemory.h"
#include "core/Logging/ILogger.h"
#include "core/Targets/FlashAlgo.h"
#include "core/Targets/MemoryRegion.h"
#include "core/Targets/TargetBase.h"
#include "core/Utils/CommonUtils.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {

void FlashMemory::Program(std::span<const uint8_t> data, uint32_t address, FlashEraseModes mode) {
  const auto n = static_cast<int64_t>(data.size());
  AppendLogLine("Program方法开始: 数据长度=" + std::to_string(n) +
                ", 地址=" + FormatAddress(address) + ", 擦除模式=" + ToString(mode));
  const auto region = RequireFlashRegion();
  AppendLogLine("找到Flash区域: 起始地址=" + FormatAddress(region->Start) +
                ", 大小=" + std::to_string(region->Length));
  CheckProgramGeometry();
  // An algorithm programs whole units from the address it is given: a start inside a unit
  // goes down to the unit's start, the bytes in front programmed as erased (the sector erase
  // has just erased them). ProgramPage takes a byte count, so a last unit that the flash's end
  // cuts short is programmed short.
  std::vector<uint8_t> storage;
  const AlignedImage image = ImageInFlash(data, address, Algo().MinProgramLength,
                                          UnitPastFlashEnd::ProgrammedShort, storage);
  const auto programmed = static_cast<int64_t>(image.bytes.size());
  EraseForProgram(*region, image, mode);

  const uint32_t page_size = Algo().PageSize;
  const auto page_count = static_cast<int32_t>((programmed + page_size - 1) / page_size);
  AppendLogLine("开始编程: 页大小=" + std::to_string(page_size) +
                ", 总页数=" + std::to_string(page_count));
  ProgramNoneDoubleBuffer(
      image.bytes, image.address, page_count, static_cast<int32_t>(page_size),
      {.erased_from = DataSectorsEnd(*region, image), .flash_end = image.units_end});
  AppendLogLine("开始校验数据...");
  Verify(data, address, page_size);
}

int64_t FlashMemory::DataSectorsEnd(const FlashRegion& region, const AlignedImage& image) const {
  if (image.data_end <= image.data_address) return image.data_end;
  return SectorAt(region, image.address, image.data_end - 1).end;
}

void FlashMemory::LogFillingErase(const FlashRegion& region, const AlignedImage& image) const {
  if (image.data_end <= image.data_address) return;
  const int64_t data_start = SectorAt(region, image.address, image.data_address).start;
  const int64_t erase_start = SectorAt(region, image.address, image.address).start;
  const int64_t data_sectors_end = DataSectorsEnd(region, image);
  const int64_t erase_end = SectorAt(region, image.address, image.units_end - 1).end;
  std::vector<std::pair<int64_t, int64_t>> added;
  if (erase_start < data_start) added.emplace_back(erase_start, data_start);
  if (data_sectors_end < erase_end) added.emplace_back(data_sectors_end, erase_end);
  if (added.empty()) return;
  std::string ranges;
  for (const auto& [start, end] : added) {
    if (!ranges.empty()) ranges += "、";
    ranges += FormatAddress(static_cast<uint32_t>(start)) + "-" +
              FormatAddress(static_cast<uint32_t>(end - 1));
  }
  AppendLogLine("整页编程（每页 " + std::to_string(Algo().MinProgramLength) +
                " 字节）超出数据所在的扇区，另擦除 " + ranges + "，其中原有数据不保留");
}

void FlashMemory::CheckProgramGeometry() const {
  // Pages are sized and padded from these: a zero would divide by zero, and a page that is
  // not a whole number of program units would be padded past the algorithm's data buffer.
  const FlashAlgo& algo = Algo();
  const std::string what = "flash algorithm of " + Target().Name();
  if (algo.PageSize == 0) throw ArgumentError(what + " has a page size of 0");
  if (algo.MinProgramLength == 0) throw ArgumentError(what + " has a minimum program length of 0");
  if (algo.PageSize % algo.MinProgramLength != 0) {
    throw ArgumentError(what + " has a page size of " + std::to_string(algo.PageSize) +
                        ", not a multiple of its minimum program length " +
                        std::to_string(algo.MinProgramLength));
  }
}

void FlashMemory::EraseForProgram(const FlashRegion& region, uint32_t address, int64_t length,
                                  FlashEraseModes mode) {
  const int64_t end = int64_t{address} + length;
  EraseForProgram(region,
                  AlignedImage{.bytes = {},
                               .address = address,
                               .data_address = address,
                               .data_end = end,
                               .units_end = end},
                  mode);
}

void FlashMemory::EraseForProgram(const FlashRegion& region, const AlignedImage& image,
                                  FlashEraseModes mode) {
  const int64_t erase_length = image.units_end - image.address;
  switch (mode) {
    case FlashEraseModes::CHIP:
      AppendLogLine("开始整片擦除");
      if (IsApiValid(Algo().PcEraseAll)) {
        EraseAll();
      } else {
        LogFillingErase(region, image);
        EraseSectors(region, image.address, erase_length);
      }
      return;
    case FlashEraseModes::SECTOR:
      AppendLogLine("开始扇区擦除: 起始地址=" + FormatAddress(image.address) +
                    ", 长度=" + std::to_string(image.data_end - image.address));
      LogFillingErase(region, image);
      EraseSectors(region, image.address, erase_length);
      return;
    default:
      throw NotSupportedError(GenericExceptionText("NotSupportedException"));
  }
}

void FlashMemory::ProgramNoneDoubleBuffer(std::span<const uint8_t> data, uint32_t address,
                                          int32_t page_count, int32_t page_size,
                                          LastPageFilling filling) {
  const auto total = static_cast<int32_t>(data.size());
  const uint32_t unit = Algo().MinProgramLength;
  int32_t done = 0;
  Report(ProgressEvents::Start, 0, total);
  try {
    uint32_t page_address = address;
    for (int32_t i = 0; i < page_count; ++i) {
      Log().LogDebug("编程第" + std::to_string(i + 1) + "/" + std::to_string(page_count) +
                     "页，地址=" + FormatAddress(page_address));
      const int64_t offset = int64_t{i} * page_size;
      int64_t length = 0;
      if (page_size > 0 && offset < total) length = std::min<int64_t>(page_size, total - offset);
      // A page past the data (or of no size) is empty: its offset may lie outside the data,
      // where not even an iterator may point.
      std::vector<uint8_t> page;
      if (length > 0) page.assign(data.begin() + offset, data.begin() + offset + length);
      if (unit != 0 && page.size() % unit != 0) {
        // Filling inside the data's own sectors is 0x00; past them it lands in sectors erased
        // only because the page reaches into them, and leaves them erased.
        const auto size = static_cast<int64_t>(page.size());
        const int64_t whole = (size / unit + 1) * unit;
        const auto filled =
            static_cast<size_t>(std::clamp<int64_t>(filling.flash_end - page_address, size, whole));
        const auto zeros = static_cast<size_t>(std::clamp<int64_t>(
            filling.erased_from - page_address, size, static_cast<int64_t>(filled)));
        page.resize(zeros, 0x00);
        page.resize(filled, Algo().ErasedValue);
      }
      ProgramPage(page, page_address);
      done += static_cast<int32_t>(length);
      Report(ProgressEvents::Update, done, total);
      page_address += static_cast<uint32_t>(page_size);
    }
    Report(ProgressEvents::Complete, done, total);
  } catch (...) {
    Report(ProgressEvents::Error, done, total);
    throw;
  }
}

void FlashMemory::Verify(std::span<const uint8_t> data, uint32_t address, uint32_t chunk_size) {
  const auto n = static_cast<int64_t>(data.size());
  double percent = 0.0;
  try {
    Report(ProgressEvents::Start, 0, 100);
    for (int64_t offset = 0; offset < n; offset += chunk_size) {
      const int64_t length = std::min<int64_t>(chunk_size, n - offset);
      const uint32_t chunk_address = address + static_cast<uint32_t>(offset);
      // The core is halted and nothing else refreshes the watchdog while the host reads.
      watchdog_.Refresh();
      // Word reads only: a chunk that does not start on a word is read from the word around
      // its first byte.
      const uint32_t skip = chunk_address % 4;
      const std::vector<uint8_t> read = CommonUtils::U32leListToByteList(Ap().ReadMemoryBlock32(
          chunk_address - skip, static_cast<int32_t>((skip + length + 3) / 4)));
      const int64_t available =
          std::clamp<int64_t>(static_cast<int64_t>(read.size()) - skip, 0, length);
      for (int64_t i = 0; i < available; ++i) {
        const uint8_t expected = data[static_cast<size_t>(offset + i)];
        const uint8_t actual = read[static_cast<size_t>(skip + i)];
        if (expected != actual) {
          const std::string at = FormatAddress(chunk_address + static_cast<uint32_t>(i));
          AppendLogLine("数据不匹配 地址: " + at + ", 期望值: 0x" + HexUpper(expected, 2) +
                        ", 实际值: 0x" + HexUpper(actual, 2));
          throw Exception("数据校验失败，地址 " + at + " 处数据不匹配");
        }
      }
      if (available < length) {
        // Bytes that never came back are not verified; that is a failed verify, not a pass.
        throw Exception("数据校验失败，地址 " +
                        FormatAddress(chunk_address + static_cast<uint32_t>(available)) +
                        " 起的数据未能读回（应读 " + std::to_string(length) + " 字节，读到 " +
                        std::to_string(available) + " 字节）");
      }
      percent = static_cast<double>(offset + length) / static_cast<double>(n) * 100.0;
      UpdateDownloadProgress(ProgressEvents::Update, percent);
    }
    // With nothing to compare the verify is whole, not stuck at its start.
    UpdateDownloadProgress(ProgressEvents::Complete, n == 0 ? 100.0 : percent);
    AppendLogLine("数据校验成功");
  } catch (const std::exception& failure) {
    AppendLogLine(std::string("校验过程出错: ") + failure.what());
    UpdateDownloadProgress(ProgressEvents::Error, percent);
    throw;
  }
}

}  // namespace ostrella
