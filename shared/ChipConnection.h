#pragma once

#include <memory>

#include "core/Logging/ILogger.h"

namespace ostrella {

class AccessPort;
class CortexM;
class DapAccessCmsisDap;
class DebugPort;

// One chip operation's way into the chip: the probe it chose, and the debug port and Cortex-M
// core built over that probe. The probe is closed when the connection ends, on success and on
// failure alike: a bulk-endpoint probe stays claimed until it is closed, and the next
// operation could not open it.
class ChipConnection {
 public:
  // `logger` receives a failure to close the probe while the connection is dropped.
  ChipConnection(std::unique_ptr<DapAccessCmsisDap> probe, std::shared_ptr<ILogger> logger);
  // Closes the probe unless Close already ran; a failure then is logged, never raised, so that
  // it cannot hide the failure that ended the operation.
  ~ChipConnection();
  ChipConnection(const ChipConnection&) = delete;
  ChipConnection& operator=(const ChipConnection&) = delete;

  DapAccessCmsisDap& Probe() const { return *probe_; }
  // A debug port over the probe; replaces none, so it is called once.
  DebugPort& CreateDebugPort();
  // The core over the probe, the debug port and `ap`, one of the debug port's access ports.
  CortexM& CreateCore(AccessPort& ap, std::shared_ptr<ILogger> core_logger);
  // Valid once CreateCore has run.
  CortexM& Core() const;

  // Sends what is still queued and closes the probe; a failure is raised. Runs once: after it,
  // successful or not, the destructor leaves the probe alone.
  void Close();

 private:
  // Declared in the order they are built, so they go from the core down to the probe.
  std::unique_ptr<DapAccessCmsisDap> probe_;
  std::unique_ptr<DebugPort> dp_;
  std::unique_ptr<CortexM> core_;
  std::shared_ptr<ILogger> logger_;
  bool closed_ = false;
};

}  // namespace ostrella
