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

class PackManager;

// The work of building a catalogue that can start before its turn (PackManager::ReadAhead): the
// reading of the folder's packs, the reading and parsing of its catalogue file, and the building
// itself. It writes nothing: the catalogue's console lines and its save wait for its turn, and
// a catalogue built ahead is taken only while the folder still lists the packs it read and the
// file still holds what it loaded. Going, it waits for the building.
class CatalogueReadAhead {
 public:
  CatalogueReadAhead() = default;
  ~CatalogueReadAhead();
  CatalogueReadAhead(const CatalogueReadAhead&) = delete;
  CatalogueReadAhead& operator=(const CatalogueReadAhead&) = delete;

  // Waits until the catalogue is built ahead, or left to its turn.
  void Wait() const;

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

  // What was read ahead for one catalogue: the reading of the folder's packs (none when the
  // folder could not be listed) and the catalogue file (none when it could not be read).
  struct Reading {
    std::unique_ptr<PackFolderScan> packs;
    std::shared_ptr<const IndexFile> index_file;
  };
  // The catalogue built ahead; or none, and what was read for it to be built at its turn.
  struct Outcome {
    std::unique_ptr<PackManager> built;
    Reading reading;
  };

  std::future<Outcome> outcome_;
  // The thread that reads and builds ahead, in the last of the read-aheads that it serves: it
  // builds the catalogues in their order, and the last is taken last.
  std::thread worker_;
};

// The device catalogue of one packs folder, kept in "targets_index.json" inside it. All the
// work happens in the constructor: it creates the folder when needed, loads the catalogue,
// re-reads every ".pack" file and saves the catalogue when that changed it. Afterwards it
// answers from memory and never changes. Warnings go to the console as plain lines; one built
// ahead of its turn writes them, and saves, at its turn.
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

  // Starts building a catalogue over the folder ahead of its turn, beside other work; returns
  // at once. Writes nothing: the catalogue's console lines, and its save when it changed,
  // wait for its turn (AfterReadAhead). A folder that does not exist yet is left to the turn.
  static std::unique_ptr<CatalogueReadAhead> ReadAhead(
      const std::optional<std::filesystem::path>& packs_directory);
  // The same for `catalogues` catalogues over the folder, built one after the other: each reads
  // every pack itself, while the catalogue file is read and parsed once for all of them. A
  // catalogue that will save a changed file leaves the later ones to their turns, since they
  // load what it saves. None in place of each when the reading cannot start.
  static std::vector<std::unique_ptr<CatalogueReadAhead>> ReadAhead(
      const std::optional<std::filesystem::path>& packs_directory, size_t catalogues);
  // The catalogue's turn, over the system's own built-in target table: the catalogue built
  // ahead, its lines written and its file saved now, while the folder lists the packs it read
  // and the file holds what it loaded; otherwise one built now, taking what was read ahead as
  // far as it still matches (the rest is read anew).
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
  // When a catalogue is built: at its turn, or ahead of it, holding back its lines and its save.
  enum class Building { AtItsTurn, Ahead };
  // The catalogue file as the catalogue found it, for a catalogue built ahead.
  enum class FileSeen { Absent, Directory, Read, Unreadable };

  PackManager(std::optional<std::filesystem::path> packs_directory,
              std::vector<std::string> built_in_names, CatalogueTotals totals, PackReading reading,
              CatalogueReadAhead::Reading read_ahead, Building building);
  // Builds the catalogues in order on the read-ahead's thread, as far as they may be built ahead.
  static void BuildAhead(const std::filesystem::path& folder,
                         std::vector<std::promise<CatalogueReadAhead::Outcome>> outcomes);
  // Of a catalogue built ahead: whether the folder still lists the packs it read and the file
  // still is what it loaded.
  bool StillMatchesItsFolder() const;
  // Of a catalogue built ahead: writes its lines and saves it when it changed.
  void TakeTurn();
  // A warning line: to the console, or held back till the turn of a catalogue built ahead.
  void Say(std::string line);
  void WarnUnprocessedPack(const std::string& file_name, const std::string& why);
  // `read_ahead`: what was read ahead for this catalogue, taken as far as it still matches.
  void LoadTargets(CatalogueReadAhead::Reading read_ahead);
  void LoadOrCreateIndex(std::shared_ptr<const CatalogueReadAhead::IndexFile> ahead);
  // Folds the listed packs in, as `scan` reads them.
  void UpdateIndexWithNewPacks(const std::vector<std::filesystem::path>& packs,
                               PackFolderScan& scan);
  void SaveIndex();
  static std::vector<std::filesystem::path> ListPackFiles(const std::filesystem::path& folder);
  // The catalogue file read and parsed; none when it cannot be read.
  static std::shared_ptr<const CatalogueReadAhead::IndexFile> ReadIndexAhead(
      const std::filesystem::path& file);
  // The catalogue file's bytes with what parsing them gives.
  static std::shared_ptr<const CatalogueReadAhead::IndexFile> ParseIndexFile(
      std::vector<uint8_t> bytes);
  // The catalogue file parsed (none for a file that holds null), or what the read-ahead parsed
  // while the file holds the same bytes.
  std::shared_ptr<TargetIndex> ReadIndex(
      std::shared_ptr<const CatalogueReadAhead::IndexFile> ahead);
  // The catalogue to change: a copy of its own first while it shares the parse of the file.
  TargetIndex& MutableIndex();
  // Removes the entries `predicate` selects; whether any went.
  bool EraseDevicesIf(const std::function<bool(const DeviceInfo&)>& predicate);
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
  // A folder stands where the catalogue file belongs: it is left alone, and nothing is saved.
  bool index_is_directory_ = false;
  // Of a catalogue built ahead, until its turn: its lines, whether it changed, the listing it
  // read and the file as it found it.
  Building building_ = Building::AtItsTurn;
  std::vector<std::string> held_lines_;
  bool changed_ = false;
  std::vector<std::filesystem::path> listed_;
  FileSeen file_seen_ = FileSeen::Unreadable;
  std::shared_ptr<const CatalogueReadAhead::IndexFile> file_loaded_;
};

}  // namespace ostrella
