#pragma once

#include <chrono>
#include <cstdint>

namespace ostrella::sim {

// The busy time of a flash bank. An operation started while another is in progress queues
// behind it, as the bus stalls a write to a busy bank until the bank is free.
class FlashOperationTimer {
 public:
  void Start(std::chrono::nanoseconds duration) {
    remaining_ns_ += duration.count();
    busy_ = true;
  }
  bool Busy() const { return busy_; }
  std::chrono::nanoseconds Remaining() const { return std::chrono::nanoseconds(remaining_ns_); }
  // True when the operations in progress finished within `elapsed`.
  bool Advance(std::chrono::nanoseconds elapsed) {
    if (!busy_) return false;
    remaining_ns_ -= elapsed.count();
    if (remaining_ns_ > 0) return false;
    Cancel();
    return true;
  }
  void Cancel() {
    remaining_ns_ = 0;
    busy_ = false;
  }

 private:
  int64_t remaining_ns_ = 0;
  bool busy_ = false;
};

}  // namespace ostrella::sim
