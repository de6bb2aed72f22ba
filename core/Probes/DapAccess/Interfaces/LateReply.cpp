#include "core/Probes/DapAccess/Interfaces/LateReply.h"

namespace ostrella {

void LateReplies::Expect(const std::string& device) {
  std::lock_guard lock(lock_);
  devices_.insert(device);
}

bool LateReplies::Take(const std::string& device) {
  std::lock_guard lock(lock_);
  return devices_.erase(device) != 0;
}

}  // namespace ostrella
