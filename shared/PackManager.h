#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/Models/DeviceInfo.h"
#include "core/Models/TargetIndex.h"
#include "shared/PackFolderScan.h"

namespace ostrella {

// The work of building a catalogue that can start before it is built (PackManager::ReadAhead):
// the reading of the folder's packs and the reading and parsing of its catalogue file. It
// writes nothing; the catalogue takes in only what still matches the folder and the file when
// it is built. Going, it stops the reading and waits for the parse.
class CatalogueReadAhead {
 public:
  CatalogueReadAhead() = default;
  ~CatalogueReadAhead();
  CatalogueReadAhead(const CatalogueReadAhead&) = delete;
  CatalogueReadAhead& operator=(const CatalogueReadAhead&) = delete;

 private:
  friend class PackManager;

  // The catalogue file as it was read ahead, and the outcome of parsing it: the catalogue (none
  // for a file that holds null) or the failure. One for all the catalogues over the folder; a
  // catalogue that takes the parse shares it until it changes it.
  struct IndexFile {
    std::vector<uint8_t> bytes;
    std::shared_ptr<TargetIndex> parsed;
    std::exception_ptr failure;
  };

  std::future<std::unique_ptr<PackFolderScan>> packs_;
  std::future<std::shared_ptr<const IndexFile>> index_file_;
  // The thread that reads ahead, in the first of the read-aheads that it serves.
  std::thread worker_;
};

// The device catalogue of one packs folder, kept in "targets_index.json" inside it. All the
// work happens in the constructor: it creates the folder when needed, loads the catalogue,
// re-reads every ".pack" file and saves the catalogue when that changed it. Afterwards it
// answers from memory and never changes. Warnings go to the console as plain lines.
class PackManager {
 public:
  static constexpr const char* kIndexFileName = "targets_index.json";

  // Which pack holds a target, and whether the target is built in instead.
  struct TargetInfo {
    std::optional<std::string> PackFileName;
    bool IsBuiltIn = false;
  };

  // `packs_directory`: none for "packs" beside the executable; a given one must not be empty.
  // `built_in_names`: the built-in target table's names in table order (exact names).
  // Fails when the folder cannot be created or listed.
  // `reading`: whether the packs are read on worker threads too; the catalogue, its file and
  // the console lines come out the same either way.
  PackManager(std::optional<std::filesystem::path> packs_directory,
              std::vector<std::string> built_in_names, CatalogueTotals totals = {},
              PackReading reading = PackReading::Parallel);
  // Over the system's own built-in target table.
  explicit PackManager(std::optional<std::filesystem::path> packs_directory = std::nullopt);

  // Starts reading the packs and the catalogue file of the folder for a catalogue to be built
  // over it later, so that the reading runs beside other work; returns at once. Writes
  // nothing: every console line is written, and the catalogue file loaded, only when that
  // catalogue is built.
  static std::unique_ptr<CatalogueReadAhead> ReadAhead(
      const std::optional<std::filesystem::path>& packs_directory);
  // The same for `catalogues` catalogues over the folder, built one after the other: each reads
  // every pack itself, while the catalogue file is read and parsed once for all of them (a
  // later catalogue takes that parse only while the file still holds the bytes parsed). None
  // in place of each when the reading cannot start.
  static std::vector<std::unique_ptr<CatalogueReadAhead>> ReadAhead(
      const std::optional<std::filesystem::path>& packs_directory, size_t catalogues);
  // Over the system's own built-in target table, taking what ReadAhead read of the same folder
  // as far as the folder still lists the same packs and the file still holds the same bytes
  // (the rest is read anew).
  static std::unique_ptr<PackManager> AfterReadAhead(
      std::optional<std::filesystem::path> packs_directory,
      std::unique_ptr<CatalogueReadAhead> read_ahead);

  const std::filesystem::path& PacksDirectory() const { return packs_directory_; }
  const std::filesystem::path& IndexFilePath() const { return index_file_path_; }
  const TargetIndex& Index() const { return *index_; }

  // The catalogue's device names plus the built-in names it lacks, in list order.
  std::vector<std::string> GetAllTargets() const;
  // The catalogue entries by vendor, then family, then device name.
  std::vector<DeviceInfo> GetAllDeviceInfos() const;
  // Built in, or in the catalogue; exact, case-sensitive.
  bool TargetExists(std::string_view name) const;
  // A built-in name wins over a catalogue device of the same name.
  TargetInfo GetTargetInfo(std::string_view name) const;
  // Where a pack named by the catalogue lies: the packs folder joined with the name, only
  // when the name is a plain file name, so a hand-edited catalogue cannot point elsewhere.
  std::optional<std::filesystem::path> PackFilePath(std::string_view pack_file_name) const;

 private:
  PackManager(std::optional<std::filesystem::path> packs_directory,
              std::vector<std::string> built_in_names, CatalogueTotals totals, PackReading reading,
              std::unique_ptr<CatalogueReadAhead> read_ahead);
  void LoadTargets();
  void LoadOrCreateIndex();
  void UpdateIndexWithNewPacks();
  void SaveIndex();
  static std::vector<std::filesystem::path> ListPackFiles(const std::filesystem::path& folder);
  // The catalogue file read and parsed; none when it cannot be read.
  static std::shared_ptr<const CatalogueReadAhead::IndexFile> ReadIndexAhead(
      const std::filesystem::path& file);
  // The catalogue file parsed (none for a file that holds null), or what the read-ahead parsed
  // while the file holds the same bytes.
  std::shared_ptr<TargetIndex> ReadIndex();
  // The catalogue to change: a copy of its own first while it shares the parse of the file.
  TargetIndex& MutableIndex();
  // Removes the entries `predicate` selects; whether any went.
  bool EraseDevicesIf(const std::function<bool(const DeviceInfo&)>& predicate);
  // The reading of the folder's packs, started; none when the folder cannot be listed.
  static std::unique_ptr<PackFolderScan> StartScan(const std::filesystem::path& folder,
                                                   PackReading reading,
                                                   const CatalogueTotals& totals);
  bool IsBuiltIn(std::string_view name) const;
  bool AddPack(std::vector<DeviceInfo> devices);
  bool RemovePack(const std::string& file_name);

  std::filesystem::path packs_directory_;
  std::filesystem::path index_file_path_;
  // Never null. Shared with the read-ahead's parse, and so with another catalogue of the same
  // file, until one of them changes it: the catalogues never change after construction.
  std::shared_ptr<TargetIndex> index_;
  std::vector<std::string> built_in_names_;
  CatalogueTotals totals_;
  PackReading reading_ = PackReading::Parallel;
  std::unique_ptr<CatalogueReadAhead> read_ahead_;
  std::unique_ptr<PackFolderScan> scan_;
  // A folder stands where the catalogue file belongs: it is left alone, and nothing is saved.
  bool index_is_directory_ = false;
};

}  // namespace ostrella
