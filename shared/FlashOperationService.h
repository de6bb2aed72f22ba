#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Common/ProgressEvents.h"
#include "shared/ExecutionResult.h"

namespace ostrella {

class DapAccessCmsisDap;
class CatalogueReadAhead;

// Runs one complete chip operation: a download (program a ".bin" or ".hex" file, verify it,
// reset the chip), an erase (erase the whole chip, reset it) or a read (copy the target's first
// flash region). Each operation looks its target up, brings up a probe, the debug port, the
// access ports and the Cortex-M core, hands the work to a flash runner (or reads memory
// itself), and closes the probe when it ends. The application reaches every device-side layer
// through this one class.
class FlashOperationService {
 public:
  // One request. The caller creates it with the defaults and fills what it needs.
  struct FlashOptions {
    using ProgressCallback = std::function<void(ProgressEvents state, double percent)>;
    using LogCallback = std::function<void(const std::string& line)>;

    // A built-in name or a catalogue device name, exact.
    std::string TargetDeviceName;
    // UTF-8; read by a download only.
    std::string ImagePath;
    // "download", "erase" or "read", in any letter case.
    std::string OperationKind = "download";
    // UTF-8; empty: the service's own catalogue.
    std::string PacksDirectory;
    // Either callback may be absent. Both are called on the operation's worker thread.
    ProgressCallback ProgressHandler;
    LogCallback LogHandler;
    // Where the first byte of a ".bin" file goes.
    uint32_t FlashAddress = 0x08000000;
    int32_t ClockHz = 1000000;
  };

  // What an operation reaches outside the process. The product keeps the defaults; tests put
  // simulated probes and a packs folder of their own in.
  struct Environment {
    // Every attached probe, in enumeration order.
    std::function<std::vector<std::unique_ptr<DapAccessCmsisDap>>()> EnumerateProbes;
    // The service's own catalogue folder; none: "packs" beside the executable.
    std::optional<std::filesystem::path> DefaultPacksDirectory;

    // The system's probe enumeration and the default folder.
    static Environment System();
  };

  // Loads (and if needed rebuilds) the catalogue of "packs" beside the executable.
  FlashOperationService();
  explicit FlashOperationService(Environment environment);
  // `catalogue_read_ahead`: the packs of environment.DefaultPacksDirectory, read ahead for the
  // service's catalogue (PackManager::ReadAhead); none: read when the catalogue is built.
  FlashOperationService(Environment environment,
                        std::unique_ptr<CatalogueReadAhead> catalogue_read_ahead);
  ~FlashOperationService();
  FlashOperationService(const FlashOperationService&) = delete;
  FlashOperationService& operator=(const FlashOperationService&) = delete;

  // Starts the operation on a worker thread of its own and returns at once. The future gives
  // the result, or rethrows the exception that stopped the operation with its type intact (the
  // application tells DAPAccessIntf::NoAckError apart). By the time the future is ready, every
  // object of the operation is gone and the probe is closed. The operation holds what it needs
  // of the service, so the service may be destroyed while one runs.
  // One operation at a time has the probe in the process, whichever service started it: one
  // that reaches the probe while another has it tells its caller so and waits until that one
  // has ended.
  std::future<ExecutionResult> ExecuteFlashOperationAsync(FlashOptions options) const;

 private:
  class Operation;
  struct Shared;

  std::shared_ptr<const Shared> shared_;
};

}  // namespace ostrella
