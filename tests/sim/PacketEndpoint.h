#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrella::sim {

// What a USB link reports for one packet transfer.
enum class LinkResult {
  Ok,
  Timeout,       // nothing arrived in time (a read with no reply pending)
  Disconnected,  // the device is gone
  IoError,       // any other transfer failure
};

// The device end of a CMSIS-DAP link: command packets go in, reply packets come out in order.
// The simulated probe implements it; the fake hidapi and libusb backends and the simulated
// DapInterface carry packets to and from it. Replies are unpadded; a HID link pads them to its
// report size.
class PacketEndpoint {
 public:
  virtual ~PacketEndpoint() = default;
  virtual LinkResult Write(std::span<const uint8_t> packet) = 0;
  virtual LinkResult Read(std::vector<uint8_t>& reply) = 0;
  // A read that gives up after `timeout`: Timeout when the next reply is not there by then; it
  // stays queued for a later read. The caller lets the time pass. An endpoint without timing
  // answers as Read does.
  virtual LinkResult ReadWithin(std::vector<uint8_t>& reply, std::chrono::milliseconds timeout) {
    (void)timeout;
    return Read(reply);
  }
  // The next reply when it has reached the host by now, for a host that polls the link rather
  // than reads it (a HID driver): Ok with the reply, Timeout when none has. Nothing waits and
  // the clock does not move. An endpoint without timing hands its replies out to reads only.
  virtual LinkResult TakeArrived(std::vector<uint8_t>& reply) {
    (void)reply;
    return LinkResult::Timeout;
  }
};

}  // namespace ostrella::sim
