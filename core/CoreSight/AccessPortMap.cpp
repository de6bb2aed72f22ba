/*
 * Keeps access ports as a vector of address and port pairs, matched by SameAs, which compares AP
 * version and nominal address, through linear scans of every entry. Set and Find rely on that
 * match, and First takes only the front entry.
 */
#include "core/CoreSight/AccessPortMap.h"

#include "core/CoreSight/AccessPort.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {

AccessPortMap::AccessPortMap() = default;
AccessPortMap::~AccessPortMap() = default;
AccessPortMap::AccessPortMap(AccessPortMap&&) noexcept = default;
AccessPortMap& AccessPortMap::operator=(AccessPortMap&&) noexcept = default;

void AccessPortMap::Set(std::shared_ptr<const APAddressBase> address,
                        std::unique_ptr<AccessPort> port) {
  if (!address) throw ArgumentNullError("address");
  // A matching address keeps its slot and its first address object; only the port is replaced,
  // possibly by a null one.
  for (auto& entry : entries_) {
    if (entry.first->SameAs(*address)) {
      entry.second = std::move(port);
      return;
    }
  }
  entries_.emplace_back(std::move(address), std::move(port));
}

AccessPort* AccessPortMap::Find(const APAddressBase& address) const {
  for (const auto& entry : entries_) {
    if (entry.first->SameAs(address)) return entry.second.get();
  }
  return nullptr;
}

AccessPort& AccessPortMap::First() const {
  // A front entry holding a null port fails the same way as an empty map.
  if (entries_.empty() || !entries_.front().second) {
    throw Exception("No memory access port (MEM-AP) found on the target");
  }
  return *entries_.front().second;
}

void AccessPortMap::Clear() { entries_.clear(); }

}  // namespace ostrella
