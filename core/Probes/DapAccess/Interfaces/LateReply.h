#pragma once

#include <mutex>
#include <set>
#include <string>

#include "core/Utils/Exceptions.h"

namespace ostrella {

// The probe did not answer within the read time-out. Its reply may still come, and it would be
// taken as the answer to the next command: the transport refuses every further exchange with
// this same failure until it has been closed and opened again, and that open takes the late
// reply off the link before anything is sent.
class ReplyTimeoutError : public TimeoutError {
 public:
  // `device` as the texts name it, for example "HID设备 /dev/hidraw0".
  ReplyTimeoutError(const std::string& device, int milliseconds)
      : TimeoutError(device + " 在 " + std::to_string(milliseconds) + " ms 内没有应答") {}
};

// The devices whose last reply did not come in time, by the transport's name for the device.
// Every chip operation lists and opens its probe afresh, with a transport object of its own,
// so what a time-out left on the link is kept with the USB library's backend, which stands for
// the system's devices, rather than with the object.
class LateReplies {
 public:
  void Expect(const std::string& device);
  // True once after Expect: the caller waits for the late reply now.
  bool Take(const std::string& device);

 private:
  std::mutex lock_;
  std::set<std::string> devices_;
};

}  // namespace ostrella
