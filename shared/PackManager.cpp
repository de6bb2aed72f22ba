#include "shared/PackManager.h"

#include "core/Targets/BuiltInTargets.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <span>
#include <system_error>
#include <unordered_set>

#include "core/Logging/ConsoleSink.h"
#include "core/Targets/Packs/PackExtracter.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/PathUtils.h"
#include "core/Utils/TextUtils.h"
#include "shared/AtomicFile.h"
#include "shared/BinaryFile.h"
#include "shared/FileErrors.h"
#include "shared/TargetIndexJson.h"
#include "shared/ThreadHeap.h"

namespace ostrella {
namespace {

namespace fs = std::filesystem;

// Reading the catalogue file takes its bytes and the catalogue parsed from them, about twice as
// many again.
constexpr size_t kHeapBytesPerFileByte = 3;

bool IsPackFileName(std::string_view name) {
  static constexpr std::string_view kExtension = ".pack";
  return name.size() >= kExtension.size() &&
         EqualsIgnoreCase(name.substr(name.size() - kExtension.size()), kExtension);
}

// The catalogue file's bytes as the JSON reader takes them.
std::string_view AsText(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether the file exists and holds exactly `contents`; false when it cannot be read. Compared
// chunk by chunk: a copy of a catalogue of thousands of devices would cost its pages' faults at
// every start.
bool FileHolds(const fs::path& path, std::string_view contents) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  if (error || size != contents.size()) return false;
  try {
    std::ifstream file = BinaryFile::OpenForReading(path);
    char chunk[1 << 16];
    size_t compared = 0;
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
      const std::string_view read(chunk, static_cast<size_t>(file.gcount()));
      if (contents.substr(compared, read.size()) != read) return false;
      compared += read.size();
    }
    return !file.bad() && compared == contents.size();
  } catch (const IoError&) {
    return false;  // an unreadable file is replaced; a failure to do so is reported then
  }
}

// Adds up, pack by pack, what the packs give the catalogue.
class CatalogueTally {
 public:
  explicit CatalogueTally(const CatalogueTotals& totals) : totals_(totals) {}

  // Counts one pack in: what its devices (none for a pack that failed) and its reading weigh;
  // the total that this takes the catalogue past, none while all hold.
  std::optional<std::string> Add(const CatalogueWeight& pack) {
    weight_.Add(pack);
    const auto passed = [](const std::string& total) {
      return "所有pack合计超过目录上限: " + total;
    };
    if (weight_.Devices > totals_.MaxDevices) {
      return passed(std::to_string(totals_.MaxDevices) + " 个器件");
    }
    if (weight_.Memories > totals_.MaxMemories) {
      return passed(std::to_string(totals_.MaxMemories) + " 个存储区");
    }
    if (weight_.Devices + weight_.Memories > totals_.MaxEntries) {
      return passed(std::to_string(totals_.MaxEntries) + " 个条目（器件与存储区）");
    }
    if (weight_.TextBytes > totals_.MaxTextBytes) {
      return passed(ByteCountText(totals_.MaxTextBytes) + " 器件文本");
    }
    if (weight_.InflatedBytes > totals_.MaxInflatedBytes) {
      return passed("解压 " + ByteCountText(totals_.MaxInflatedBytes));
    }
    return std::nullopt;
  }

 private:
  const CatalogueTotals& totals_;
  CatalogueWeight weight_;
};

// The listed packs whose names can go into the catalogue: every entry carries its pack's
// name, and the file must stay valid UTF-8 JSON.
std::vector<fs::path> ReadablePacks(const std::vector<fs::path>& packs) {
  std::vector<fs::path> readable;
  for (const fs::path& pack : packs) {
    if (IsValidUtf8(PathToUtf8(pack.filename()))) readable.push_back(pack);
  }
  return readable;
}

fs::path ResolvePacksDirectory(const std::optional<fs::path>& packs_directory) {
  if (packs_directory && packs_directory->empty()) {
    throw ArgumentError("the packs folder path is empty");
  }
  return packs_directory ? *packs_directory : ExecutableDirectory() / "packs";
}

}  // namespace

// The building ahead ends soon: it waits for nothing but the packs' reading.
CatalogueReadAhead::~CatalogueReadAhead() {
  if (worker_.joinable()) worker_.join();
}

void CatalogueReadAhead::Wait() const {
  if (outcome_.valid()) outcome_.wait();
}

PackManager::PackManager(std::optional<std::filesystem::path> packs_directory)
    : PackManager(std::move(packs_directory), BuiltInTargets::Targets().Names()) {}

PackManager::PackManager(std::optional<fs::path> packs_directory,
                         std::vector<std::string> built_in_names, CatalogueTotals totals,
                         PackReading reading)
    : PackManager(std::move(packs_directory), std::move(built_in_names), totals, reading, {},
                  Building::AtItsTurn) {}

PackManager::PackManager(std::optional<fs::path> packs_directory,
                         std::vector<std::string> built_in_names, CatalogueTotals totals,
                         PackReading reading, CatalogueReadAhead::Reading read_ahead,
                         Building building)
    : built_in_names_(std::move(built_in_names)),
      totals_(totals),
      reading_(reading),
      building_(building) {
  packs_directory_ = ResolvePacksDirectory(packs_directory);
  index_file_path_ = packs_directory_ / kIndexFileName;
  LoadTargets(std::move(read_ahead));
}

std::unique_ptr<PackManager> PackManager::AfterReadAhead(
    std::optional<fs::path> packs_directory, std::unique_ptr<CatalogueReadAhead> read_ahead) {
  CatalogueReadAhead::Reading reading;
  if (read_ahead && read_ahead->outcome_.valid()) {
    CatalogueReadAhead::Outcome outcome = read_ahead->outcome_.get();
    std::unique_ptr<PackManager>& built = outcome.built;
    bool same_folder = false;
    try {
      same_folder = built && built->packs_directory_ == ResolvePacksDirectory(packs_directory);
    } catch (const std::exception&) {
      // the catalogue meets the same failure, and reports it, now
    }
    if (same_folder && built->StillMatchesItsFolder()) {
      built->TakeTurn();
      return std::move(built);
    }
    // Built over what the folder no longer is: built again now, and read anew.
    reading = std::move(outcome.reading);
  }
  return std::unique_ptr<PackManager>(
      new PackManager(std::move(packs_directory), BuiltInTargets::Targets().Names(), {},
                      PackReading::Parallel, std::move(reading), Building::AtItsTurn));
}

std::unique_ptr<CatalogueReadAhead> PackManager::ReadAhead(
    const std::optional<fs::path>& packs_directory) {
  return std::move(ReadAhead(packs_directory, 1).front());
}

std::vector<std::unique_ptr<CatalogueReadAhead>> PackManager::ReadAhead(
    const std::optional<fs::path>& packs_directory, size_t catalogues) {
  std::vector<std::unique_ptr<CatalogueReadAhead>> none(catalogues);
  fs::path folder;
  try {
    folder = ResolvePacksDirectory(packs_directory);
  } catch (const std::exception&) {
    return none;  // the catalogue meets the same failure, and reports it, at its turn
  }
  if (catalogues == 0) return none;
  std::vector<std::unique_ptr<CatalogueReadAhead>> read_aheads;
  std::vector<std::promise<CatalogueReadAhead::Outcome>> outcomes(catalogues);
  for (size_t i = 0; i < catalogues; ++i) {
    read_aheads.push_back(std::make_unique<CatalogueReadAhead>());
    read_aheads.back()->outcome_ = outcomes[i].get_future();
  }
  try {
    read_aheads.back()->worker_ = std::thread([folder, outcomes = std::move(outcomes)]() mutable {
      BuildAhead(folder, std::move(outcomes));
    });
  } catch (const std::system_error&) {
    return none;  // the catalogues do all the work at their turns
  }
  return read_aheads;
}

void PackManager::BuildAhead(const fs::path& folder,
                             std::vector<std::promise<CatalogueReadAhead::Outcome>> outcomes) {
  std::vector<CatalogueReadAhead::Reading> readings(outcomes.size());
  {
    // The listing and the parse count among the packs' readers, so that together they leave
    // processors to the thread that goes on meanwhile.
    const PackFolderScan::SlotHold slot;
    // One listing serves every catalogue's reading: each lists the folder again when it is
    // built, and takes its reading only while the folder lists the same packs.
    std::optional<std::vector<fs::path>> listed;
    try {
      listed = ReadablePacks(ListPackFiles(folder));
    } catch (const std::exception&) {
      // the catalogue meets the same failure, and reports it, at its turn
    }
    if (listed) {
      for (CatalogueReadAhead::Reading& reading : readings) {
        reading.packs =
            std::make_unique<PackFolderScan>(*listed, PackReading::Parallel, CatalogueTotals{});
      }
    }
    const std::shared_ptr<const CatalogueReadAhead::IndexFile> index =
        ReadIndexAhead(folder / kIndexFileName);
    for (CatalogueReadAhead::Reading& reading : readings) reading.index_file = index;
  }
  // A folder that is not there yet is made by the catalogue at its turn, not ahead of it.
  std::error_code error;
  bool ahead = fs::is_directory(folder, error);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    CatalogueReadAhead::Outcome outcome;
    if (ahead) {
      try {
        outcome.built.reset(new PackManager(folder, BuiltInTargets::Targets().Names(), {},
                                            PackReading::Parallel, std::move(readings[i]),
                                            Building::Ahead));
        // The later catalogues load what this one saves at its turn.
        ahead = !outcome.built->changed_;
      } catch (...) {
        ahead = false;  // the catalogue meets the same failure, and reports it, at its turn
      }
    } else {
      outcome.reading = std::move(readings[i]);
    }
    outcomes[i].set_value(std::move(outcome));
  }
}

bool PackManager::StillMatchesItsFolder() const {
  try {
    if (ListPackFiles(packs_directory_) != listed_) return false;
  } catch (const std::exception&) {
    return false;
  }
  std::error_code error;
  switch (file_seen_) {
    case FileSeen::Absent:
      return !fs::exists(index_file_path_, error) && !error;
    case FileSeen::Directory:
      return fs::is_directory(index_file_path_, error);
    case FileSeen::Read:
      return FileHolds(index_file_path_, AsText(file_loaded_->bytes));
    case FileSeen::Unreadable:
      break;
  }
  return false;
}

void PackManager::TakeTurn() {
  building_ = Building::AtItsTurn;
  for (const std::string& line : held_lines_) WritePlainConsoleLine(line);
  held_lines_.clear();
  listed_.clear();
  file_loaded_.reset();
  if (changed_) SaveIndex();
}

void PackManager::Say(std::string line) {
  if (building_ == Building::Ahead) {
    held_lines_.push_back(std::move(line));
  } else {
    WritePlainConsoleLine(line);
  }
}

void PackManager::WarnUnprocessedPack(const std::string& file_name, const std::string& why) {
  Say("警告: 无法处理pack文件 " + file_name + ": " + why);
}

std::shared_ptr<const CatalogueReadAhead::IndexFile> PackManager::ReadIndexAhead(
    const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return nullptr;
  const uintmax_t size = fs::file_size(file, error);
  if (!error) ReadyThreadHeap(kHeapBytesPerFileByte * static_cast<size_t>(size));
  std::vector<uint8_t> bytes;
  try {
    bytes = BinaryFile::ReadAllBytes(file);
  } catch (const std::exception&) {
    return nullptr;  // the catalogue reads it again, and reports the failure
  }
  return ParseIndexFile(std::move(bytes));
}

std::shared_ptr<const CatalogueReadAhead::IndexFile> PackManager::ParseIndexFile(
    std::vector<uint8_t> bytes) {
  auto index = std::make_shared<CatalogueReadAhead::IndexFile>();
  index->bytes = std::move(bytes);
  try {
    if (std::optional<TargetIndex> parsed = TargetIndexJson::Read(AsText(index->bytes))) {
      index->parsed = std::make_shared<TargetIndex>(std::move(*parsed));
    }
  } catch (...) {
    index->failure = std::current_exception();
  }
  return index;
}

void PackManager::LoadTargets(CatalogueReadAhead::Reading read_ahead) {
  std::error_code error;
  fs::create_directories(packs_directory_, error);
  if (error) {
    throw IoError("无法创建packs目录 " + PathToUtf8(packs_directory_) + ": " + error.message());
  }
  // The folder is listed once, and its packs are read while the catalogue file loads; a folder
  // that cannot be listed fails after that, at the listing's turn. What was read ahead counts
  // only while the folder lists the same packs.
  std::vector<fs::path> packs;
  std::exception_ptr unlisted;
  try {
    packs = ListPackFiles(packs_directory_);
  } catch (...) {
    unlisted = std::current_exception();
  }
  std::unique_ptr<PackFolderScan> scan = std::move(read_ahead.packs);
  std::vector<fs::path> readable = ReadablePacks(packs);
  if (!unlisted && (!scan || scan->Packs() != readable)) {
    scan = std::make_unique<PackFolderScan>(std::move(readable), reading_, totals_);
  }
  LoadOrCreateIndex(std::move(read_ahead.index_file));
  if (unlisted) std::rethrow_exception(unlisted);
  UpdateIndexWithNewPacks(packs, *scan);
}

void PackManager::LoadOrCreateIndex(std::shared_ptr<const CatalogueReadAhead::IndexFile> ahead) {
  index_ = std::make_shared<TargetIndex>();
  std::error_code error;
  if (!fs::exists(index_file_path_, error) && !error) {
    file_seen_ = FileSeen::Absent;
    return;
  }
  if (fs::is_directory(index_file_path_, error)) {
    // Someone's folder: neither read as a catalogue nor replaced by one.
    Say("警告: 索引文件是一个目录，将保持原样: " + PathToUtf8(index_file_path_));
    index_is_directory_ = true;
    file_seen_ = FileSeen::Directory;
    return;
  }
  try {
    std::shared_ptr<TargetIndex> read = ReadIndex(std::move(ahead));
    if (!read) return;
    if (read->Version != TargetIndex::kCurrentVersion) {
      throw Exception("unsupported catalogue version " + std::to_string(read->Version));
    }
    index_ = std::move(read);
  } catch (const std::exception& e) {
    Say(std::string("警告: 无法解析索引文件，将重新创建: ") + e.what());
    index_ = std::make_shared<TargetIndex>();
  }
}

std::shared_ptr<TargetIndex> PackManager::ReadIndex(
    std::shared_ptr<const CatalogueReadAhead::IndexFile> file) {
  // The same bytes parse the same: what was parsed ahead stands for the file as it is now.
  if (!file || !FileHolds(index_file_path_, AsText(file->bytes))) {
    file = ParseIndexFile(BinaryFile::ReadAllBytes(index_file_path_));
  }
  file_seen_ = FileSeen::Read;
  if (building_ == Building::Ahead) file_loaded_ = file;
  if (file->failure) std::rethrow_exception(file->failure);
  return file->parsed;
}

TargetIndex& PackManager::MutableIndex() {
  // Another holder may let go meanwhile; then this copy was one too many, never one too few.
  if (index_.use_count() > 1) index_ = std::make_shared<TargetIndex>(*index_);
  return *index_;
}

bool PackManager::EraseDevicesIf(const std::function<bool(const DeviceInfo&)>& predicate) {
  const bool any =
      std::any_of(Index().Devices.begin(), Index().Devices.end(),
                  [&](const DeviceMap::Entry& entry) { return predicate(entry.second); });
  return any && MutableIndex().Devices.EraseIf(predicate) > 0;
}

std::vector<fs::path> PackManager::ListPackFiles(const fs::path& folder) {
  std::vector<fs::path> packs;
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      std::error_code error;
      if (entry.is_regular_file(error) && IsPackFileName(PathToUtf8(entry.path().filename()))) {
        packs.push_back(entry.path());
      }
    }
  } catch (const fs::filesystem_error& e) {
    throw IoError("无法读取packs目录 " + PathToUtf8(folder) + ": " + e.code().message());
  }
  // Directory order differs between machines; a device that two packs define must end up
  // with the same pack everywhere.
  std::sort(packs.begin(), packs.end(), [](const fs::path& a, const fs::path& b) {
    return PathToUtf8(a.filename()) < PathToUtf8(b.filename());
  });
  return packs;
}

void PackManager::UpdateIndexWithNewPacks(const std::vector<fs::path>& packs,
                                          PackFolderScan& scan) {
  if (building_ == Building::Ahead) listed_ = packs;
  std::unordered_set<std::string> present;
  for (const fs::path& pack : packs) present.insert(ToLowerCulture(PathToUtf8(pack.filename())));

  bool changed = EraseDevicesIf([&](const DeviceInfo& device) {
    return !present.contains(ToLowerCulture(device.PackFileName));
  });

  // The reading may run ahead of this loop, on other threads; the loop still takes every
  // pack in listing order, so the totals, the entries and the lines come out as if each pack
  // were read at its turn.
  size_t next_read = 0;

  CatalogueTally tally(totals_);
  std::optional<std::string> passed_total;
  for (const fs::path& pack : packs) {
    const std::string file_name = PathToUtf8(pack.filename());
    if (!IsValidUtf8(file_name)) {
      WarnUnprocessedPack(EscapeInvalidUtf8(file_name), "文件名不是有效的UTF-8");
      continue;
    }
    if (!passed_total) {
      PackFolderScan::Result read = scan.Take(next_read++);
      if (read.Failure) {
        try {
          std::rethrow_exception(read.Failure);
        } catch (const std::exception& e) {
          WarnUnprocessedPack(file_name, e.what());
        }
        // A pack that fails late has still been inflated, and will be at every start.
        passed_total = tally.Add(read.Weight);
        if (passed_total) scan.Stop();
        continue;
      }
      passed_total = tally.Add(read.Weight);
      if (!passed_total) {
        changed = AddPack(std::move(read.Devices)) || changed;
        continue;
      }
      scan.Stop();
    }
    // Past a total, this pack and every later one stay out of the catalogue (the later ones
    // unread, which is what keeps the start short), and so do their older entries: kept, they
    // would hold the catalogue past the total.
    WarnUnprocessedPack(file_name, *passed_total);
    changed = RemovePack(file_name) || changed;
  }
  changed_ = changed;
  if (changed && building_ == Building::AtItsTurn) SaveIndex();
}

// Stores a pack's devices, each under its own name, but where the entry of that name comes from
// the same pack already (that one only takes the pack's processor attributes); whether any
// changed.
bool PackManager::AddPack(std::vector<DeviceInfo> devices) {
  bool changed = false;
  for (DeviceInfo& device : devices) {
    const DeviceInfo* existing = Index().Devices.Find(device.DeviceName);
    if (existing != nullptr && existing->PackFileName == device.PackFileName) {
      // Kept, but with the processor attributes its pack gives now: a catalogue saved while
      // they were read from one level alone comes up to date at the next start.
      if (!existing->HasProcessorOf(device)) {
        MutableIndex().Devices.Find(device.DeviceName)->AdoptProcessorOf(device);
        changed = true;
      }
      continue;
    }
    std::string name = device.DeviceName;
    MutableIndex().Devices.Set(std::move(name), std::move(device));
    changed = true;
  }
  return changed;
}

// Removes the entries of one pack (its name compared ignoring case, as the rescan compares
// pack files); whether any went.
bool PackManager::RemovePack(const std::string& file_name) {
  const std::string lowered = ToLowerCulture(file_name);
  return EraseDevicesIf(
      [&](const DeviceInfo& device) { return ToLowerCulture(device.PackFileName) == lowered; });
}

void PackManager::SaveIndex() {
  if (Index().Version != TargetIndex::kCurrentVersion) {
    MutableIndex().Version = TargetIndex::kCurrentVersion;
  }
  // Said once on loading; a save would only fail on it again.
  if (index_is_directory_) return;
  try {
    const std::string text = TargetIndexJson::Write(Index());
    // A rescan can end where it began (two packs defining one device swap it back and forth);
    // rewriting and syncing the same bytes at every start-up would only wear the disk.
    if (FileHolds(index_file_path_, text)) return;
    // Written beside the catalogue and renamed over it: a crash leaves the old catalogue or the
    // new one, never a truncated file. The temporary name never ends in ".pack".
    AtomicFile::WriteAll(index_file_path_,
                         std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  } catch (const std::exception& e) {
    Say(std::string("警告: 无法保存索引文件: ") + e.what());
  }
}

bool PackManager::IsBuiltIn(std::string_view name) const {
  return std::find(built_in_names_.begin(), built_in_names_.end(), name) != built_in_names_.end();
}

std::vector<std::string> PackManager::GetAllTargets() const {
  std::vector<std::string> names;
  names.reserve(Index().Devices.Size() + built_in_names_.size());
  for (const auto& entry : Index().Devices) names.push_back(entry.first);
  for (const std::string& name : built_in_names_) {
    if (!Index().Devices.Contains(name)) names.push_back(name);
  }
  std::stable_sort(names.begin(), names.end(), CultureLess());
  return names;
}

std::vector<DeviceInfo> PackManager::GetAllDeviceInfos() const {
  std::vector<DeviceInfo> devices;
  devices.reserve(Index().Devices.Size());
  for (const auto& entry : Index().Devices) devices.push_back(entry.second);
  std::stable_sort(devices.begin(), devices.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
    if (const int order = CompareCulture(a.Vendor, b.Vendor); order != 0) return order < 0;
    if (const int order = CompareCulture(a.Family, b.Family); order != 0) return order < 0;
    return CompareCulture(a.DeviceName, b.DeviceName) < 0;
  });
  return devices;
}

bool PackManager::TargetExists(std::string_view name) const {
  return IsBuiltIn(name) || Index().Devices.Contains(name);
}

PackManager::TargetInfo PackManager::GetTargetInfo(std::string_view name) const {
  if (IsBuiltIn(name)) return {std::nullopt, true};
  if (const DeviceInfo* device = Index().Devices.Find(name)) return {device->PackFileName, false};
  return {std::nullopt, false};
}

std::optional<fs::path> PackManager::PackFilePath(std::string_view pack_file_name) const {
  const fs::path name = Utf8ToPath(pack_file_name);
  if (name.empty() || name != name.filename() || name.has_root_path() || name == "." ||
      name == "..") {
    return std::nullopt;
  }
  return packs_directory_ / name;
}

}  // namespace ostrella
