#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Models/DeviceInfo.h"
#include "core/Models/TargetIndex.h"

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
  PackManager(std::optional<std::filesystem::path> packs_directory,
              std::vector<std::string> built_in_names, CatalogueTotals totals = {});
  // Over the system's own built-in target table.
  explicit PackManager(std::optional<std::filesystem::path> packs_directory = std::nullopt);

  const std::filesystem::path& PacksDirectory() const { return packs_directory_; }
  const std::filesystem::path& IndexFilePath() const { return index_file_path_; }
  const TargetIndex& Index() const { return index_; }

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
  void LoadTargets();
  void LoadOrCreateIndex();
  void UpdateIndexWithNewPacks();
  void SaveIndex();
  std::vector<std::filesystem::path> ListPackFiles() const;
  bool IsBuiltIn(std::string_view name) const;
  bool AddPack(std::vector<DeviceInfo> devices);
  bool RemovePack(const std::string& file_name);

  std::filesystem::path packs_directory_;
  std::filesystem::path index_file_path_;
  TargetIndex index_;
  std::vector<std::string> built_in_names_;
  CatalogueTotals totals_;
  // A folder stands where the catalogue file belongs: it is left alone, and nothing is saved.
  bool index_is_directory_ = false;
};

}  // namespace ostrella
