/*
 * Keeps device entries in a vector for their order and a name-to-index map for lookup, which every
 * change keeps in agreement.
 */
#include "core/Models/TargetIndex.h"

#include <utility>

namespace ostrella {

const DeviceInfo* DeviceMap::Find(std::string_view name) const {
  const auto found = positions_.find(name);
  // Points into the vector: a later appending Set or any EraseIf can invalidate it.
  return found == positions_.end() ? nullptr : &entries_[found->second].second;
}

DeviceInfo* DeviceMap::Find(std::string_view name) {
  return const_cast<DeviceInfo*>(std::as_const(*this).Find(name));
}

void DeviceMap::Set(std::string name, DeviceInfo info) {
  const auto found = positions_.find(name);
  if (found != positions_.end()) {
    entries_[found->second].second = std::move(info);
    return;
  }
  positions_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::move(info));
}

size_t DeviceMap::EraseIf(const std::function<bool(const DeviceInfo&)>& predicate) {
  const size_t before = entries_.size();
  std::erase_if(entries_, [&](const Entry& entry) { return predicate(entry.second); });
  if (entries_.size() != before) {
    positions_.clear();
    // Erasing B from A, B, C moves C from index 2 to 1, so every index is rebuilt.
    for (size_t i = 0; i < entries_.size(); ++i) positions_.emplace(entries_[i].first, i);
  }
  return before - entries_.size();
}

}  // namespace ostrella
