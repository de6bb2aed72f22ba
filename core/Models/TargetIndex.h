#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Models/DeviceInfo.h"

namespace ostrella {

// Device entries under their names (exact, case-sensitive), kept in catalogue order: the
// order in which names first arrived, which is the order the file is written in.
class DeviceMap {
 public:
  using Entry = std::pair<std::string, DeviceInfo>;

  const DeviceInfo* Find(std::string_view name) const;
  // For changes that keep the entry's name.
  DeviceInfo* Find(std::string_view name);
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  // Replaces the entry under `name` in its place, or appends a new one.
  void Set(std::string name, DeviceInfo info);
  // Removes every entry the predicate selects; gives how many went.
  size_t EraseIf(const std::function<bool(const DeviceInfo&)>& predicate);

  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  // Looked up by a view of the name, without a copy of it.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> positions_;
};

// The device catalogue as "targets_index.json" holds it.
struct TargetIndex {
  static constexpr int32_t kCurrentVersion = 1;

  int32_t Version = kCurrentVersion;
  DeviceMap Devices;
};

}  // namespace ostrella
