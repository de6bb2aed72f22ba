/*
 * Keeps the process-wide HID backend in one atomic pointer: Current falls back to System while
 * none is installed, and each ScopedHidBackend swaps its own in.
 */
#include "core/Probes/DapAccess/Interfaces/HidBackend.h"

#include <atomic>

namespace ostrella {
namespace {

std::atomic<HidBackend*>& Installed() {
  static std::atomic<HidBackend*> installed{nullptr};
  return installed;
}

}  // namespace

HidBackend& HidBackend::Current() {
  HidBackend* backend = Installed().load(std::memory_order_acquire);
  return backend ? *backend : System();
}

ScopedHidBackend::ScopedHidBackend(HidBackend& backend)
    : previous_(Installed().exchange(&backend, std::memory_order_acq_rel)) {}

// Puts back what the constructor displaced, so nested scopes have to end in reverse order.
ScopedHidBackend::~ScopedHidBackend() { Installed().store(previous_, std::memory_order_release); }

}  // namespace ostrella
