/*
 * Adapts a PacketEndpoint to the DapInterface calls a host driver makes. Write checks the length,
 * pads HID packets and passes them on, and Read takes one reply. Both refuse while the interface
 * is closed or while a failure from MarkOutOfStep is stored, and ThrowFor turns a failed
 * LinkResult into an exception. Open clears that failure and drops the one reply still owed, so
 * the next command gets its own answer.
 */
#include "tests/sim/SimDapInterface.h"

#include "core/Utils/Exceptions.h"

namespace ostrella::sim {

SimDapInterface::SimDapInterface(sim::PacketEndpoint& endpoint, bool bulk, int32_t vid, int32_t pid,
                                 std::string vendor, std::string product, VirtualClock& clock,
                                 std::chrono::nanoseconds read_timeout)
    : endpoint_(endpoint),
      bulk_(bulk),
      vid_(vid),
      pid_(pid),
      vendor_(std::move(vendor)),
      product_(std::move(product)),
      clock_(clock),
      read_timeout_(read_timeout) {}

// Timeout maps to TimeoutError, and Disconnected and every other result map to IoError, so callers
// can tell a silent probe from a lost one.
void SimDapInterface::ThrowFor(LinkResult result, const char* what) {
  switch (result) {
    case LinkResult::Timeout:
      throw TimeoutError(std::string("simulated probe: ") + what + " timed out");
    case LinkResult::Disconnected:
      throw IoError(std::string("simulated probe: ") + what + " failed: the device is gone");
    default:
      throw IoError(std::string("simulated probe: ") + what + " failed");
  }
}

void SimDapInterface::Open() {
  open_ = true;
  // The reply still owed would answer the first command sent now.
  if (!std::exchange(out_of_step_, nullptr)) return;
  std::vector<uint8_t> owed;
  // Only a time-out costs time here, the full read_timeout_ as in Read; whatever reply does arrive
  // is discarded.
  if (endpoint_.Read(owed) == LinkResult::Timeout) clock_.Advance(read_timeout_);
}

std::vector<uint8_t> SimDapInterface::Read() {
  if (!open_) throw InvalidOperationError("simulated probe: read while the interface is closed");
  // The stored failure is rethrown on every call until Open clears it.
  if (out_of_step_) std::rethrow_exception(out_of_step_);
  std::vector<uint8_t> reply;
  const LinkResult result = endpoint_.Read(reply);
  // The clock moves before the throw, so the caller sees read_timeout_ (5 s by default) pass
  // although the endpoint answers at once.
  if (result == LinkResult::Timeout) clock_.Advance(read_timeout_);
  if (result != LinkResult::Ok) ThrowFor(result, "read");
  return reply;
}

void SimDapInterface::Write(const std::vector<uint8_t>& packet) {
  if (!open_) throw InvalidOperationError("simulated probe: write while the interface is closed");
  if (out_of_step_) std::rethrow_exception(out_of_step_);
  if (packet.size() > static_cast<size_t>(PacketSize())) {
    throw ArgumentError("simulated probe: packet longer than the packet size");
  }
  buffer_.assign(packet.begin(), packet.end());
  // For example, a 2-byte command on a 64-byte HID probe goes out as 64 bytes, the last 62 of them
  // zero.
  if (!bulk_) buffer_.resize(static_cast<size_t>(PacketSize()), 0);  // a whole HID report
  const LinkResult result = endpoint_.Write(buffer_);
  if (result != LinkResult::Ok) ThrowFor(result, "write");
}

}  // namespace ostrella::sim
