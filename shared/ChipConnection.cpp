/*
 * Owns the chosen probe and the one debug port and one Cortex-M core built over it.
 * CreateDebugPort must run before CreateCore, and Core is valid only after CreateCore. Close runs
 * at most once, guarded by closed_. The destructor calls Close only if it has not yet run, and it
 * logs whatever that throws instead of raising it.
 */
#include "shared/ChipConnection.h"

#include <exception>
#include <string>

#include "core/CoreSight/CortexM.h"
#include "core/CoreSight/DebugPort.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {

ChipConnection::ChipConnection(std::unique_ptr<DapAccessCmsisDap> probe,
                               std::shared_ptr<ILogger> logger)
    : probe_(std::move(probe)), logger_(std::move(logger)) {
  if (!probe_) throw ArgumentNullError("probe");
  if (!logger_) throw ArgumentNullError("logger");
}

ChipConnection::~ChipConnection() {
  if (closed_) return;
  try {
    Close();
  } catch (const std::exception& failure) {
    logger_->LogWarning("关闭探针失败: " + std::string(failure.what()));
  }
}

DebugPort& ChipConnection::CreateDebugPort() {
  if (dp_) throw InvalidOperationError("the debug port exists already");
  dp_ = std::make_unique<DebugPort>(*probe_);
  return *dp_;
}

CortexM& ChipConnection::CreateCore(AccessPort& ap, std::shared_ptr<ILogger> core_logger) {
  if (!dp_) throw InvalidOperationError("the core needs the debug port first");
  if (core_) throw InvalidOperationError("the core exists already");
  core_ = std::make_unique<CortexM>(*probe_, *dp_, ap, std::move(core_logger));
  return *core_;
}

CortexM& ChipConnection::Core() const {
  if (!core_) throw InvalidOperationError("the core has not been created");
  return *core_;
}

void ChipConnection::Close() {
  if (closed_) return;
  // Set before the probe is closed, so a Close that throws is not tried again by the destructor.
  closed_ = true;
  probe_->Close();
}

}  // namespace ostrella
