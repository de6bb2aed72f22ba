/*
 * Models a bus with three kinds of targets: page-aligned RAM regions, peripherals and alias
 * windows. Read and Write first map the address through the alias windows, then try RAM, then the
 * peripherals; both lookups start from the entry that matched last time. Every RAM write is
 * recorded as one span per ram_ entry, and TakeWrittenRam collects and clears these spans. Each
 * peripheral also keeps a time credit, so AdvanceOne can run one device ahead and AdvanceAll later
 * gives it only the time it has not yet had.
 */
#include "tests/sim/MemoryBus.h"

#include <algorithm>
#include <cstring>

#include "core/Utils/Exceptions.h"

namespace ostrella::sim {

namespace {
constexpr uint32_t kPage = 0x1000;

// Treats both ranges as half-open. [0x1000, 0x2000) and [0x2000, 0x3000) only touch, so this
// returns false. The 64-bit arguments let an end of 2^32 be represented.
bool Overlaps(uint64_t a_begin, uint64_t a_end, uint64_t b_begin, uint64_t b_end) {
  return a_begin < b_end && b_begin < a_end;
}
}  // namespace

// The bytes are owned by storage_, while ram_ keeps a raw pointer to them. written_ grows together
// with ram_ so the two stay index-parallel. Example: base 0xFFFFF000 with size 0x1000 ends at
// exactly 2^32 and is accepted; size 0x2000 would go past it and is rejected.
std::span<uint8_t> MemoryBus::AddRam(uint32_t base, uint32_t size) {
  if (size == 0 || base % kPage != 0 || size % kPage != 0 ||
      uint64_t{base} + size > uint64_t{1} << 32) {
    throw ArgumentError("RAM regions must be non-empty 4 KiB multiples inside the address space");
  }
  storage_.push_back(std::make_unique<uint8_t[]>(size));
  std::memset(storage_.back().get(), 0, size);
  ram_.push_back({base, size, storage_.back().get()});
  written_.emplace_back();
  return {ram_.back().data, size};
}

// The alias copies the region's data pointer, so both entries read and write the same bytes. Only
// the first region whose base is original_base is aliased.
void MemoryBus::AddRamAlias(uint32_t base, uint32_t original_base) {
  for (const RamRegion& region : ram_) {
    if (region.base == original_base) {
      if (base % kPage != 0) throw ArgumentError("a RAM alias must start on a 4 KiB boundary");
      RamRegion alias = region;
      alias.base = base;
      ram_.push_back(alias);
      written_.emplace_back();
      return;
    }
  }
  throw ArgumentError("no RAM region starts at the alias's original address");
}

void MemoryBus::AddAlias(uint32_t base, uint32_t size, uint32_t target_base) {
  if (size == 0 || base % kPage != 0 || size % kPage != 0) {
    throw ArgumentError("alias windows must be non-empty 4 KiB multiples");
  }
  aliases_.push_back({base, size, target_base});
}

void MemoryBus::Map(std::shared_ptr<Peripheral> peripheral) {
  if (!peripheral) throw ArgumentNullError("peripheral");
  const uint64_t begin = peripheral->Base();
  const uint64_t end = begin + peripheral->Size();
  if (peripheral->Size() == 0 || end > uint64_t{1} << 32) {
    throw ArgumentError("a peripheral must be non-empty and inside the address space");
  }
  for (const Mapped& other : peripherals_) {
    if (Overlaps(begin, end, other.base, uint64_t{other.base} + other.size)) {
      throw ArgumentError("peripherals overlap on the bus");
    }
  }
  const uint32_t size = peripheral->Size();
  peripherals_.push_back({static_cast<uint32_t>(begin), size, std::move(peripheral), 0});
}

// The unsigned subtraction wraps for addresses below the base, so one comparison checks both ends.
// Example: a window at 0 of size 0x10000 targeting 0x08000000 maps 0x1234 to 0x08001234. The first
// matching window wins, and its result is not resolved again.
uint32_t MemoryBus::ResolveAlias(uint32_t address) const {
  for (const Alias& alias : aliases_) {
    if (address - alias.base < alias.size) return alias.target + (address - alias.base);
  }
  return address;
}

// The whole access must lie inside one region. Comparing length with the room left, instead of
// computing address + length, cannot overflow. last_ram_ is checked against the size because it
// starts at 0 even when ram_ is empty.
MemoryBus::RamRegion* MemoryBus::FindRam(uint32_t address, uint32_t length) {
  if (last_ram_ < ram_.size()) {
    RamRegion& hit = ram_[last_ram_];
    if (address - hit.base < hit.size && length <= hit.size - (address - hit.base)) return &hit;
  }
  for (size_t i = 0; i < ram_.size(); ++i) {
    RamRegion& region = ram_[i];
    if (address - region.base < region.size && length <= region.size - (address - region.base)) {
      last_ram_ = i;
      return &region;
    }
  }
  return nullptr;
}

// Uses the same last-hit shortcut as FindRam. last_peripheral_ is mutable so that this const
// lookup can update it.
int MemoryBus::PeripheralIndex(uint32_t address) const {
  if (last_peripheral_ < peripherals_.size()) {
    const Mapped& hit = peripherals_[last_peripheral_];
    if (address - hit.base < hit.size) return static_cast<int>(last_peripheral_);
  }
  for (size_t i = 0; i < peripherals_.size(); ++i) {
    const Mapped& mapped = peripherals_[i];
    if (address - mapped.base < mapped.size) {
      last_peripheral_ = i;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The index and the address come from PeripheralIndex. An access that runs past the end of the
// block is a bus error. Example: a 4-byte access at offset 0x3FE of a 0x400-byte block finds only
// 2 bytes left and fails.
bool MemoryBus::ReadPeripheral(int index, uint32_t address, unsigned size, uint32_t& value) {
  Mapped& mapped = peripherals_[static_cast<size_t>(index)];
  if (size > mapped.size - (address - mapped.base)) return false;
  return mapped.device->Read(address - mapped.base, size, value);
}

bool MemoryBus::WritePeripheral(int index, uint32_t address, unsigned size, uint32_t value) {
  Mapped& mapped = peripherals_[static_cast<size_t>(index)];
  if (size > mapped.size - (address - mapped.base)) return false;
  return mapped.device->Write(address - mapped.base, size, value);
}

bool MemoryBus::Read(uint32_t address, unsigned size, uint32_t& value) {
  address = ResolveAlias(address);
  // RAM is checked before peripherals. The bytes are copied into a zeroed word, so a narrow read
  // leaves the rest of the word zero.
  if (RamRegion* ram = FindRam(address, size)) {
    uint32_t word = 0;
    std::memcpy(&word, ram->data + (address - ram->base), size);
    value = word;
    return true;
  }
  const int index = PeripheralIndex(address);
  if (index < 0) return false;
  return ReadPeripheral(index, address, size, value);
}

bool MemoryBus::Write(uint32_t address, unsigned size, uint32_t value) {
  address = ResolveAlias(address);
  // Only RAM writes are recorded. Writes to peripherals are not tracked.
  if (RamRegion* ram = FindRam(address, size)) {
    std::memcpy(ram->data + (address - ram->base), &value, size);
    NoteRamWrite(*ram, address, size);
    return true;
  }
  const int index = PeripheralIndex(address);
  if (index < 0) return false;
  return WritePeripheral(index, address, size, value);
}

// Windows added with AddAlias are not resolved here. RAM aliases are found, because they are
// entries of ram_ in their own right.
std::span<uint8_t> MemoryBus::Ram(uint32_t address, uint32_t length) {
  RamRegion* ram = FindRam(address, length);
  if (ram == nullptr) return {};
  return {ram->data + (address - ram->base), length};
}

// ram must be an element of ram_, which is how the index is found. Spans only widen: writing 4
// bytes at offset 0x10 and then 1 byte at 0x40 gives [0x10, 0x41).
void MemoryBus::NoteRamWrite(const RamRegion& ram, uint32_t address, uint32_t length) {
  WrittenSpan& span = written_[static_cast<size_t>(&ram - ram_.data())];
  const uint32_t begin = address - ram.base;
  const uint32_t end = begin + length;
  if (!span.any) {
    span = {true, begin, end};
  } else {
    span.begin = std::min(span.begin, begin);
    span.end = std::max(span.end, end);
  }
  any_written_ = true;
}

// Each span is cleared once it is returned. A region and its RAM alias have separate spans, so
// both can appear with the same data pointer.
std::vector<MemoryBus::WrittenRam> MemoryBus::TakeWrittenRam() {
  std::vector<WrittenRam> spans;
  if (!any_written_) return spans;
  for (size_t i = 0; i < ram_.size(); ++i) {
    WrittenSpan& span = written_[i];
    if (!span.any) continue;
    spans.push_back({ram_[i].data, span.begin, span.end});
    span = {};
  }
  any_written_ = false;
  return spans;
}

// Peripheral ranges are widened out to page boundaries: a 0x100-byte block at 0x40000400 becomes
// [0x40000000, 0x40001000). Alias windows are page-aligned already. After sorting, ranges that
// overlap or touch are merged.
std::vector<std::pair<uint64_t, uint64_t>> MemoryBus::IoRanges() const {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const Mapped& mapped : peripherals_) {
    const uint64_t end = uint64_t{mapped.base} + mapped.size;
    ranges.emplace_back(mapped.base & ~uint64_t{kPage - 1},
                        (end + kPage - 1) & ~uint64_t{kPage - 1});
  }
  for (const Alias& alias : aliases_)
    ranges.emplace_back(alias.base, uint64_t{alias.base} + alias.size);
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// A peripheral's credit from AdvanceOne is used up first. With 300 ns banked, AdvanceAll(1000 ns)
// gives the device 700 ns. AdvanceAll(200 ns) gives it nothing and leaves 100 ns of credit.
void MemoryBus::AdvanceAll(std::chrono::nanoseconds elapsed) {
  for (Mapped& mapped : peripherals_) {
    int64_t due = elapsed.count();
    const int64_t already = std::min(mapped.ahead_ns, due);
    mapped.ahead_ns -= already;
    due -= already;
    if (due > 0) mapped.device->Advance(std::chrono::nanoseconds(due));
  }
}

void MemoryBus::AdvanceOne(int index, std::chrono::nanoseconds elapsed) {
  Mapped& mapped = peripherals_[static_cast<size_t>(index)];
  mapped.device->Advance(elapsed);
  mapped.ahead_ns += elapsed.count();
}

// Only peripherals are reset; RAM contents stay as they are.
void MemoryBus::ResetPeripherals() {
  for (Mapped& mapped : peripherals_) mapped.device->Reset();
}

}  // namespace ostrella::sim
