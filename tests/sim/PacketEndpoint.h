#pragma once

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
};

}  // namespace ostrella::sim
