/*
 * Maps each UsbResult to libusb's description with the code's name, and keeps the process-wide USB
 * backend in one atomic pointer that ScopedUsbBackend swaps and Current reads, falling back to
 * System.
 */
#include "core/Probes/DapAccess/Interfaces/UsbBackend.h"

#include <atomic>

namespace ostrella {
namespace {

// Built on first call, so it exists before any caller uses it, whatever the order of static
// initialisation.
std::atomic<UsbBackend*>& Installed() {
  static std::atomic<UsbBackend*> installed{nullptr};
  return installed;
}

}  // namespace

std::string UsbResultText(UsbResult result) {
  switch (result) {
    case UsbResult::Success:
      return "Success (LIBUSB_SUCCESS)";
    case UsbResult::Io:
      return "Input/Output Error (LIBUSB_ERROR_IO)";
    case UsbResult::InvalidParam:
      return "Invalid parameter (LIBUSB_ERROR_INVALID_PARAM)";
    case UsbResult::Access:
      return "Access denied (insufficient permissions) (LIBUSB_ERROR_ACCESS)";
    case UsbResult::NoDevice:
      return "No such device (it may have been disconnected) (LIBUSB_ERROR_NO_DEVICE)";
    case UsbResult::NotFound:
      return "Entity not found (LIBUSB_ERROR_NOT_FOUND)";
    case UsbResult::Busy:
      return "Resource busy (LIBUSB_ERROR_BUSY)";
    case UsbResult::Timeout:
      return "Operation timed out (LIBUSB_ERROR_TIMEOUT)";
    case UsbResult::Overflow:
      return "Overflow (LIBUSB_ERROR_OVERFLOW)";
    case UsbResult::Pipe:
      return "Pipe error (LIBUSB_ERROR_PIPE)";
    case UsbResult::Interrupted:
      return "System call interrupted (perhaps due to signal) (LIBUSB_ERROR_INTERRUPTED)";
    case UsbResult::NoMemory:
      return "Insufficient memory (LIBUSB_ERROR_NO_MEM)";
    case UsbResult::NotSupported:
      return "Operation not supported or unimplemented on this platform "
             "(LIBUSB_ERROR_NOT_SUPPORTED)";
    // Other, and any value outside the enumerators, reach the final text below.
    case UsbResult::Other:
      break;
  }
  return "Other error (LIBUSB_ERROR_OTHER)";
}

UsbBackend& UsbBackend::Current() {
  // Acquire pairs with the installers' release stores, so a backend installed on another thread is
  // seen fully built.
  UsbBackend* backend = Installed().load(std::memory_order_acquire);
  return backend ? *backend : System();
}

// exchange returns what was installed before, null when nothing was, which the destructor stores
// back.
ScopedUsbBackend::ScopedUsbBackend(UsbBackend& backend)
    : previous_(Installed().exchange(&backend, std::memory_order_acq_rel)) {}

ScopedUsbBackend::~ScopedUsbBackend() { Installed().store(previous_, std::memory_order_release); }

}  // namespace ostrella
