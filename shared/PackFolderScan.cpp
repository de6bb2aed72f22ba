#include "shared/PackFolderScan.h"

#include <algorithm>
#include <list>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/Targets/Packs/PackExtracter.h"
#include "shared/ThreadHeap.h"

#ifdef __linux__
#include <sched.h>
#endif

namespace ostrella {
namespace {

// Beyond this many, more threads hardly shorten the reading of a folder of tens of packs, while
// each one holds a pack's inflated entries.
constexpr size_t kMostReadSlots = 8;
// What a reader's heap comes to at start-up: a public family pack's description inflated and
// parsed, and the devices read from its share of the packs, which stay where they were made
// while they wait to be taken and once a catalogue holds them.
constexpr size_t kReaderHeapBytes = 4 << 20;
// One processor is left to the thread that goes on meanwhile, at start-up the one that starts
// the toolkit and makes the window, which the user waits for as much as for the packs; of the
// others the readers take one in this many. A machine's processors are seldom independent (two
// threads of one core, virtual processors of a shared host) and the readers' memory work holds
// up the toolkit's: on an 8-processor machine three readers read a start's packs well before
// the window needs them, while seven make the start a tenth longer.
constexpr size_t kProcessorsLeft = 1;
constexpr size_t kProcessorsPerReader = 2;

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

// The process-wide count of packs being read.
class Slots {
 public:
  // Never destroyed, like the readers that hold its slots.
  static Slots& Process() {
    static Slots* const slots = new Slots(std::clamp<size_t>(
        (UsableProcessors() - kProcessorsLeft) / kProcessorsPerReader, 1, kMostReadSlots));
    return *slots;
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

// The threads that read packs for every scan of the process, as many as there are read slots.
// They serve the scans in the order the scans began, so that the catalogue built first has its
// packs first. The same few threads read for every scan, rather than threads of each scan's own:
// the memory that one read frees is what the next read takes, where a fresh thread's first
// reads would have the system fill in every page they touch. A thread ends when no scan has a
// pack for it; a scan that has packs again starts threads anew.
class PackReaders {
 public:
  // Never destroyed: a reader that has just found nothing to do may still be on its way out
  // while the process ends.
  static PackReaders& Process() {
    static PackReaders* const readers = new PackReaders(PackFolderScan::ReadSlots());
    return *readers;
  }

  void Join(PackFolderScan* scan) {
    {
      std::lock_guard lock(mutex_);
      scans_.push_back({scan, 0});
    }
    Wake();
  }

  // Returns once no reader reads for the scan any more.
  void Leave(PackFolderScan* scan) {
    std::unique_lock lock(mutex_);
    const auto member = Find(scan);
    read_ended_.wait(lock, [&] { return member->reading == 0; });
    scans_.erase(member);
  }

  // Starts readers for the packs that may start now, up to the slots.
  void Wake() {
    std::lock_guard lock(mutex_);
    size_t startable = 0;
    for (const Member& member : scans_) startable += member.scan->Startable();
    while (threads_ < count_ && threads_ < startable) {
      try {
        std::thread([this] { Work(); }).detach();
      } catch (const std::system_error&) {
        return;  // the thread that takes the results reads what no reader does
      }
      ++threads_;
    }
  }

 private:
  struct Member {
    PackFolderScan* scan;
    size_t reading;
  };

  explicit PackReaders(size_t count) : count_(count) {}

  std::list<Member>::iterator Find(PackFolderScan* scan) {
    return std::find_if(scans_.begin(), scans_.end(),
                        [&](const Member& member) { return member.scan == scan; });
  }

  void Work() {
    ReadyThreadHeap(kReaderHeapBytes);
    std::unique_lock lock(mutex_);
    for (;;) {
      std::optional<size_t> index;
      auto member = scans_.begin();
      for (; member != scans_.end(); ++member) {
        index = member->scan->Claim();
        if (index) break;
      }
      if (!index) break;
      ++member->reading;
      PackFolderScan* const scan = member->scan;
      lock.unlock();
      scan->Deliver(*index, ReadInSlot(scan->Packs()[*index]));
      lock.lock();
      if (--member->reading == 0) read_ended_.notify_all();
    }
    --threads_;
  }

  static PackFolderScan::Result ReadInSlot(const std::filesystem::path& pack) {
    const PackFolderScan::SlotHold slot;
    return Read(pack);
  }

  const size_t count_;
  std::mutex mutex_;
  std::condition_variable read_ended_;
  std::list<Member> scans_;  // in the order they began
  size_t threads_ = 0;
};

size_t PackFolderScan::ReadSlots() { return Slots::Process().Count(); }

PackFolderScan::SlotHold::SlotHold() { Slots::Process().Acquire(); }

PackFolderScan::SlotHold::~SlotHold() { Slots::Process().Release(); }

PackFolderScan::PackFolderScan(std::vector<std::filesystem::path> packs, PackReading reading,
                               const CatalogueTotals& totals)
    : packs_(std::move(packs)),
      totals_(totals),
      states_(packs_.size(), State::Waiting),
      results_(packs_.size()) {
  if (reading == PackReading::Serial || packs_.empty()) return;
  served_ = true;
  PackReaders::Process().Join(this);
}

PackFolderScan::~PackFolderScan() {
  Stop();
  if (served_) PackReaders::Process().Leave(this);
}

void PackFolderScan::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

bool PackFolderScan::MayStartLocked() const {
  return !stopped_ && next_ < packs_.size() && !waiting_.Reaches(totals_);
}

std::optional<size_t> PackFolderScan::Claim() {
  std::lock_guard lock(mutex_);
  if (!MayStartLocked()) return std::nullopt;
  states_[next_] = State::Reading;
  return next_++;
}

size_t PackFolderScan::Startable() {
  std::lock_guard lock(mutex_);
  return MayStartLocked() ? packs_.size() - next_ : 0;
}

void PackFolderScan::Deliver(size_t index, Result result) {
  {
    std::lock_guard lock(mutex_);
    waiting_.Add(result.Weight);
    results_[index] = std::move(result);
    states_[index] = State::Read;
  }
  changed_.notify_all();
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
  const bool was_full = waiting_.Reaches(totals_);
  waiting_.Remove(result.Weight);
  lock.unlock();
  // Packs that waited for room may start now.
  if (was_full && served_) PackReaders::Process().Wake();
  return result;
}

}  // namespace ostrella
