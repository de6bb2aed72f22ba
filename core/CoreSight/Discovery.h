#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/CoreSight/APAddress.h"
#include "core/Logging/ILogger.h"

namespace ostrella {

class DebugPort;

// Finds the access ports behind a debug port: probes APSEL 0 upward until three in a row
// are empty, creates an object for every memory access port recognised, enters them in the
// debug port's map in that order, then runs each port's component step.
class Discovery {
 public:
  static constexpr uint32_t kMaxApsel = 254;
  static constexpr int kMissesToStop = 3;

  // The debug port must outlive the discovery.
  explicit Discovery(DebugPort& dp, std::shared_ptr<ILogger> logger = nullptr);

  // Raises what a port's component step raises, and a failure of the link to the probe
  // (DapAccessCmsisDap::IsLinkFailure) wherever it happens.
  void Discover();
  // A number whose probe fails with the target's answer counts as empty.
  void FindAps();
  std::vector<std::function<void()>> CreateAps();
  // A port that cannot be created from what the target answers is logged and left out; only a
  // failure of the link is raised.
  void CreateOneAP(const std::shared_ptr<const APAddressBase>& address);
  std::vector<std::function<void()>> FindComponents();

 private:
  DebugPort& dp_;
  std::shared_ptr<ILogger> logger_;
};

}  // namespace ostrella
