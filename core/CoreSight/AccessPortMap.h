#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "core/CoreSight/APAddress.h"

namespace ostrella {

class AccessPort;

// The access ports of one debug port, keyed by address, kept in the order they were entered.
// It owns the port objects.
class AccessPortMap {
 public:
  using Entry = std::pair<std::shared_ptr<const APAddressBase>, std::unique_ptr<AccessPort>>;

  AccessPortMap();
  ~AccessPortMap();
  AccessPortMap(AccessPortMap&&) noexcept;
  AccessPortMap& operator=(AccessPortMap&&) noexcept;

  // Replaces the port of an address already entered, in its place; otherwise appends.
  void Set(std::shared_ptr<const APAddressBase> address, std::unique_ptr<AccessPort> port);
  AccessPort* Find(const APAddressBase& address) const;
  // The port found first. A chip without any memory access port we can use is a failure
  // the user must see as such, not an empty slot further down.
  AccessPort& First() const;

  bool Empty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }
  void Clear();
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace ostrella
