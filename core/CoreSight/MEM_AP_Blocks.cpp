// The block transfers of the memory access port.
#include <algorithm>
#include <exception>
#include <string>

#include "core/CoreSight/DebugPort.h"
#include "core/CoreSight/MEM_AP.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Utils/CommonUtils.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"

namespace ostrella {
namespace {

constexpr uint32_t kCswSize32 = 2;

void CheckWordAligned(uint32_t address) {
  if ((address & 3) != 0) {
    throw ArgumentError("word block at unaligned address " + FormatAddress(address));
  }
}

}  // namespace

template <typename Piece>
void MEM_AP::ForEachPagePiece(uint32_t address, size_t count, Piece&& piece) const {
  // Each piece stays within one auto-increment page, so that one TAR write serves it.
  size_t done = 0;
  while (done < count) {
    const size_t to_boundary = (page_size_ - (address & (page_size_ - 1))) / 4;
    const size_t words = std::min(to_boundary, count - done);
    piece(address, done, words);
    address += static_cast<uint32_t>(words * 4);
    done += words;
  }
}

void MEM_AP::WriteMemoryBlock32(uint32_t address, std::span<const uint32_t> words) {
  CheckWordAligned(address);
  ForEachPagePiece(address, words.size(), [&](uint32_t at, size_t first, size_t n) {
    WriteBlock32Page(at, words.subspan(first, n));
  });
}

std::vector<uint32_t> MEM_AP::ReadMemoryBlock32(uint32_t address, int32_t count) {
  CheckWordAligned(address);
  if (count < 0) throw ArgumentOutOfRangeError("count", "a word count cannot be negative");
  std::vector<uint32_t> result;
  result.reserve(static_cast<size_t>(count));
  ForEachPagePiece(address, static_cast<size_t>(count), [&](uint32_t at, size_t, size_t n) {
    const auto words = ReadBlock32Page(at, static_cast<int32_t>(n));
    result.insert(result.end(), words.begin(), words.end());
  });
  return result;
}

void MEM_AP::WriteBlockMemoryAligned32(uint32_t address, std::span<const uint32_t> words) {
  ForEachPagePiece(address, words.size(), [&](uint32_t at, size_t first, size_t n) {
    WriteMemoryBlock32(at, words.subspan(first, n));
  });
}

void MEM_AP::WriteBlock32Page(uint32_t address, std::span<const uint32_t> words) {
  CheckWordAligned(address);
  WriteReg(CSW, csw_base_ | kCswSize32);
  WriteReg(TAR, address);
  try {
    dp_.WriteApMultiple(address_->Address() + DRW,
                        std::vector<uint32_t>(words.begin(), words.end()));
  } catch (const std::exception& failure) {
    HandleError(failure);
    throw;
  }
}

std::vector<uint32_t> MEM_AP::ReadBlock32Page(uint32_t address, int32_t count) {
  CheckWordAligned(address);
  if (count < 0) throw ArgumentOutOfRangeError("count", "a word count cannot be negative");
  WriteReg(CSW, csw_base_ | kCswSize32);
  WriteReg(TAR, address);
  auto words = dp_.ReadApMultiple(address_->Address() + DRW, count, true).Value();
  const auto failure = dp_.TakeBlockReadFailure();
  if (failure) {
    // The debug port swallowed the failure; the recovery after it (clearing the sticky errors
    // of a FAULT) is still due, or the next access would fail too.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      HandleError(e);
      // A target that stopped answering: the application recognises this one by its type.
      if (dynamic_cast<const DAPAccessIntf::NoAckError*>(&e) != nullptr) throw;
      // A probe that stopped answering (or went away) is what the user has to hear about, not
      // the block that happened to be read.
      if (DapAccessCmsisDap::IsLinkFailure(e)) throw;
    }
  }
  // A shorter array would shift every later word to the wrong address, so the whole read
  // fails instead, naming the block; the probe's failure stays attached as the cause.
  if (failure || words.size() != static_cast<size_t>(count)) {
    throw DAPAccessIntf::TransferError("memory read of " + std::to_string(count) + " words at " +
                                           FormatAddress(address) + " failed (" +
                                           std::to_string(words.size()) + " words read)",
                                       failure);
  }
  return words;
}

void MEM_AP::WriteBlockMemoryUnaligned8(uint32_t address, std::span<const uint8_t> bytes) {
  size_t position = 0;
  auto left = [&] { return bytes.size() - position; };
  auto half_word = [&] {
    return static_cast<uint32_t>(bytes[position]) |
           (static_cast<uint32_t>(bytes[position + 1]) << 8);
  };
  if (left() >= 1 && (address & 1) != 0) {
    WriteMemory(address, bytes[position], 8);
    position += 1;
    address += 1;
  }
  if (left() > 1 && (address & 2) != 0) {
    WriteMemory(address, half_word(), 16);
    position += 2;
    address += 2;
  }
  if (left() >= 4) {
    const size_t word_bytes = left() & ~size_t{3};
    const auto words = CommonUtils::ByteListToU32leList(
        std::vector<uint8_t>(bytes.begin() + position, bytes.begin() + position + word_bytes));
    WriteBlockMemoryAligned32(address, words);
    position += word_bytes;
    address += static_cast<uint32_t>(word_bytes);
  }
  if (left() > 1) {
    WriteMemory(address, half_word(), 16);
    position += 2;
    address += 2;
  }
  if (left() == 1) WriteMemory(address, bytes[position], 8);
}

}  // namespace ostrella
