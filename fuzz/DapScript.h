#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrella::fuzzing {

// The byte script of the DAP reply fuzzer, read from the front; past its end every read gives
// zeros. The seed maker writes scripts with the same layout.
class DapScript {
 public:
  // A reply length that stands for a full packet of the probe's packet size.
  static constexpr uint8_t kFullPacket = 0xFF;

  explicit DapScript(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool AtEnd() const { return position_ >= bytes_.size(); }
  uint8_t Byte() { return AtEnd() ? 0 : bytes_[position_++]; }
  uint32_t Word() {
    uint32_t word = 0;
    for (int shift = 0; shift < 32; shift += 8) word |= static_cast<uint32_t>(Byte()) << shift;
    return word;
  }
  // Fills `out` with the next bytes; what the script lacks stays zero.
  void Fill(std::span<uint8_t> out) {
    const size_t available =
        std::min(out.size(), bytes_.size() - std::min(position_, bytes_.size()));
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), available, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(available), out.end(), 0);
    position_ += available;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

// Writes a script: operations with their arguments, and replies.
class DapScriptWriter {
 public:
  DapScriptWriter& Byte(uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  DapScriptWriter& Word(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) Byte(static_cast<uint8_t>(value >> shift));
    return *this;
  }
  DapScriptWriter& Reply(std::initializer_list<uint8_t> reply) {
    Byte(static_cast<uint8_t>(reply.size()));
    bytes_.insert(bytes_.end(), reply.begin(), reply.end());
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace ostrella::fuzzing
