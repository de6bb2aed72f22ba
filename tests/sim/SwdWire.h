#pragma once

#include <cstdint>

namespace ostrella::sim {

// The three-bit acknowledge of an SWD transfer as it appears on the wire (LSB first).
enum SwdAck : uint8_t {
  kAckOk = 0x1,
  kAckWait = 0x2,
  kAckFault = 0x4,
  kAckNone = 0x7,  // nobody drove the line: it floats high
};

// What one SWD transfer produced: the acknowledge and, for reads, whether the data phase
// arrived with a bad parity bit.
struct SwdResult {
  uint8_t ack = kAckNone;
  bool parity_error = false;
};

// The request byte of an SWD packet header: start, APnDP, RnW, A[3:2], parity, stop, park.
namespace swd_request {
inline constexpr uint8_t kStart = 0x01;
inline constexpr uint8_t kApNDp = 0x02;
inline constexpr uint8_t kRnW = 0x04;
inline constexpr uint8_t kParity = 0x20;
inline constexpr uint8_t kPark = 0x80;

// Builds a well-formed request byte for a register slot (A[3:2] as address 0x0, 0x4, 0x8, 0xC).
constexpr uint8_t Make(bool ap, bool read, uint8_t address) {
  uint8_t bits = static_cast<uint8_t>((ap ? 1 : 0) | (read ? 2 : 0) | ((address >> 2) & 3) << 2);
  const bool odd = ((bits ^ (bits >> 1) ^ (bits >> 2) ^ (bits >> 3)) & 1) != 0;
  return static_cast<uint8_t>(kStart | bits << 1 | (odd ? kParity : 0) | kPark);
}
}  // namespace swd_request

// The target end of an SWD link, one call per transfer. Data flows in for writes and out for
// reads; the DP decides the acknowledge. Line sequences carry the SWJ bits (LSB first) that
// the probe clocks out on SWDIO/TMS.
class SwdWire {
 public:
  virtual ~SwdWire() = default;
  virtual SwdResult Transfer(uint8_t request, uint32_t& data) = 0;
  virtual void LineSequence(const uint8_t* bits, unsigned bit_count) = 0;
};

}  // namespace ostrella::sim
