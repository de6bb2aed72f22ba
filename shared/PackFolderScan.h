#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/Models/DeviceInfo.h"

namespace ostrella {

// Totals over all the packs of the folder. Each pack keeps to limits of its own, but many
// small packs would still add up to a catalogue that costs seconds and gigabytes at every
// start. Past a total, the pack that crosses it and every pack after it, in catalogue order,
// stay out of the catalogue. Sixty real packs come to about 2,000 devices, 5,000 memories and
// less than 10 MiB inflated: these leave a dozen times that room and keep a full catalogue's
// start under a second. The entries count devices and memories together, so each of the three
// can bind while the other two hold: either part below the entries' total, the entries' total
// below the sum of the parts.
struct CatalogueTotals {
  size_t MaxDevices = 25'000;
  size_t MaxMemories = 80'000;
  size_t MaxEntries = 100'000;  // devices and memories together
  uint64_t MaxTextBytes = 16ull << 20;
  uint64_t MaxInflatedBytes = 128ull << 20;
};

// What the packs read so far weigh against the catalogue's totals.
struct CatalogueWeight {
  size_t Devices = 0;
  size_t Memories = 0;
  uint64_t TextBytes = 0;
  uint64_t InflatedBytes = 0;

  // One pack's devices (none for a pack that failed) and what reading it inflated.
  void Add(std::span<const DeviceInfo> devices, uint64_t inflated_bytes);
  void Add(const CatalogueWeight& part);
  void Remove(const CatalogueWeight& part);
  // Whether any part has reached its total.
  bool Reaches(const CatalogueTotals& totals) const;
};

// How the packs of a folder are read.
enum class PackReading {
  // One after the other on the thread that builds the catalogue, each when its turn comes.
  Serial,
  // On worker threads as well, ahead of the catalogue's turn.
  Parallel,
};

// Reads a list of packs with the pack reader and hands the results out in list order. The
// process's pack readers (a few threads shared by every scan) read ahead of the thread that takes
// the results; that thread reads a pack itself when no reader has started it yet, so with no
// readers it reads them all in turn. The results waiting to be taken weigh at most one
// catalogue's totals: past that the scan's packs wait, so a folder that the catalogue will stop
// reading half-way is not read to its end ahead of it.
class PackFolderScan {
 public:
  // One pack's outcome: its devices, or the failure that stopped its reading, and what they
  // weigh, with what reading it inflated either way.
  struct Result {
    std::vector<DeviceInfo> Devices;
    std::exception_ptr Failure;
    CatalogueWeight Weight;
  };

  // Starts the reading; returns at once. Threads that cannot be started are done without.
  PackFolderScan(std::vector<std::filesystem::path> packs, PackReading reading,
                 const CatalogueTotals& totals);
  // Stops the reading and waits for its packs being read to end.
  ~PackFolderScan();
  PackFolderScan(const PackFolderScan&) = delete;
  PackFolderScan& operator=(const PackFolderScan&) = delete;

  const std::vector<std::filesystem::path>& Packs() const { return packs_; }

  // The outcome of Packs()[index], once read. Indexes are taken in increasing order, each once.
  Result Take(size_t index);
  // No pack is started after this; those being read finish.
  void Stop();

  // The packs read at once in the whole process, however many scans run side by side: each
  // holds a pack's inflated entries while it reads it.
  static size_t ReadSlots();

  // One of the ReadSlots, held while it lives, for other work that runs beside the reading (the
  // catalogue file's parse): it then takes a processor from the readers rather than from the
  // thread that goes on meanwhile. Waits for a free slot.
  class SlotHold {
   public:
    SlotHold();
    ~SlotHold();
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
  };

 private:
  friend class PackReaders;
  enum class State { Waiting, Reading, Read, Taken };

  // For the readers: the next pack to read, none when none may start now; how many may.
  std::optional<size_t> Claim();
  size_t Startable();
  void Deliver(size_t index, Result result);
  bool MayStartLocked() const;

  std::vector<std::filesystem::path> packs_;
  CatalogueTotals totals_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<State> states_;
  std::vector<std::optional<Result>> results_;
  size_t next_ = 0;  // the first pack that nobody has started
  CatalogueWeight waiting_;
  bool stopped_ = false;
  bool served_ = false;  // by the process's readers
};

}  // namespace ostrella
