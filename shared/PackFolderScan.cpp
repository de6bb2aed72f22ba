#include "shared/PackFolderScan.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/Targets/Packs/PackExtracter.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace ostrella {
namespace {

// Beyond this many, more threads hardly shorten the reading of a folder of tens of packs, while
// each one holds a pack's inflated entries.
constexpr size_t kMostReadSlots = 8;
// One processor is left to the thread that goes on meanwhile: at start-up, the one that starts
// the toolkit and makes the window, which the user waits for as much as for the packs.
constexpr size_t kProcessorsLeft = 1;

// The processors this process may run on: hardware_concurrency counts the machine's, even
// when the process is bound to fewer of them.
size_t UsableProcessors() {
  size_t count = std::max(1u, std::thread::hardware_concurrency());
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    count = std::min(count, static_cast<size_t>(std::max(1, CPU_COUNT(&set))));
  }
#endif
  return count;
}

// The process-wide count of packs being read by workers.
class Slots {
 public:
  static Slots& Process() {
    static Slots slots(std::clamp<size_t>(UsableProcessors() - kProcessorsLeft, 1, kMostReadSlots));
    return slots;
  }

  size_t Count() const { return count_; }

  void Acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return used_ < count_; });
    ++used_;
  }

  void Release() {
    {
      std::lock_guard lock(mutex_);
      --used_;
    }
    freed_.notify_one();
  }

 private:
  explicit Slots(size_t count) : count_(count) {}

  const size_t count_;
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t used_ = 0;
};

PackFolderScan::Result Read(const std::filesystem::path& pack) {
  PackFolderScan::Result result;
  uint64_t inflated_bytes = 0;
  try {
    result.Devices = PackExtracter::ScanDeviceInfos(pack, inflated_bytes);
  } catch (...) {
    result.Failure = std::current_exception();
  }
  result.Weight.Add(result.Devices, inflated_bytes);
  return result;
}

uint64_t MemoryTextBytes(const DeviceInfo& device) {
  uint64_t bytes = 0;
  for (const MemoryInfo& memory : device.Memories) {
    bytes += memory.Id.size() + memory.Start.size() + memory.Size.size() + memory.Type.size();
  }
  return bytes;
}

}  // namespace

void CatalogueWeight::Add(std::span<const DeviceInfo> devices, uint64_t inflated_bytes) {
  Devices += devices.size();
  for (const DeviceInfo& device : devices) {
    Memories += device.Memories.size();
    TextBytes += device.TextBytes() + MemoryTextBytes(device);
  }
  InflatedBytes += inflated_bytes;
}

void CatalogueWeight::Add(const CatalogueWeight& part) {
  Devices += part.Devices;
  Memories += part.Memories;
  TextBytes += part.TextBytes;
  InflatedBytes += part.InflatedBytes;
}

void CatalogueWeight::Remove(const CatalogueWeight& part) {
  Devices -= part.Devices;
  Memories -= part.Memories;
  TextBytes -= part.TextBytes;
  InflatedBytes -= part.InflatedBytes;
}

bool CatalogueWeight::Reaches(const CatalogueTotals& totals) const {
  return Devices >= totals.MaxDevices || Memories >= totals.MaxMemories ||
         Devices + Memories >= totals.MaxEntries || TextBytes >= totals.MaxTextBytes ||
         InflatedBytes >= totals.MaxInflatedBytes;
}

size_t PackFolderScan::ReadSlots() { return Slots::Process().Count(); }

PackFolderScan::SlotHold::SlotHold() { Slots::Process().Acquire(); }

PackFolderScan::SlotHold::~SlotHold() { Slots::Process().Release(); }

PackFolderScan::PackFolderScan(std::vector<std::filesystem::path> packs, PackReading reading,
                               const CatalogueTotals& totals)
    : packs_(std::move(packs)),
      totals_(totals),
      states_(packs_.size(), State::Waiting),
      results_(packs_.size()) {
  if (reading == PackReading::Serial) return;
  const size_t count = std::min(ReadSlots(), packs_.size());
  for (size_t i = 0; i < count; ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;  // the taking thread reads what no worker does
    }
  }
}

PackFolderScan::~PackFolderScan() {
  Stop();
  for (std::thread& worker : workers_) worker.join();
}

void PackFolderScan::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool PackFolderScan::MayStartLocked() const {
  return stopped_ || next_ >= packs_.size() || !waiting_.Reaches(totals_);
}

void PackFolderScan::Work() {
  for (;;) {
    size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return MayStartLocked(); });
      if (stopped_ || next_ >= packs_.size()) return;
      index = next_++;
      states_[index] = State::Reading;
    }
    Result result;
    {
      const SlotHold slot;
      result = Read(packs_[index]);
    }
    {
      std::lock_guard lock(mutex_);
      waiting_.Add(result.Weight);
      results_[index] = std::move(result);
      states_[index] = State::Read;
    }
    changed_.notify_all();
  }
}

PackFolderScan::Result PackFolderScan::Take(size_t index) {
  std::unique_lock lock(mutex_);
  if (index >= packs_.size() || states_[index] == State::Taken) {
    throw std::logic_error("a pack's result is taken twice or does not exist");
  }
  if (states_[index] == State::Waiting) {
    // Nobody has started it: rather than wait for a worker, read it here. Packs before it that
    // nobody started are skipped; they are not taken.
    next_ = std::max(next_, index + 1);
    states_[index] = State::Reading;
    lock.unlock();
    Result result = Read(packs_[index]);
    lock.lock();
    states_[index] = State::Taken;
    return result;
  }
  changed_.wait(lock, [&] { return states_[index] == State::Read; });
  Result result = std::move(*results_[index]);
  results_[index].reset();
  states_[index] = State::Taken;
  waiting_.Remove(result.Weight);
  lock.unlock();
  changed_.notify_all();
  return result;
}

}  // namespace ostrella
