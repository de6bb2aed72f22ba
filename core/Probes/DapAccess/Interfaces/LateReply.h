#pragma once

#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>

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

// The devices that still owe a reply (a read of theirs timed out, or a reply came for another
// command than the one sent), by the transport's name for the device. Every chip operation
// lists and opens its probe afresh, with a transport object of its own, so what was left on the
// link is kept with the USB library's backend, which stands for the system's devices, rather
// than with the object.
class LateReplies {
 public:
  void Expect(const std::string& device);
  // True once after Expect: the caller waits for the late reply now.
  bool Take(const std::string& device);

 private:
  std::mutex lock_;
  std::set<std::string> devices_;
};

// What a USB library's backend keeps for the devices it stands for.
class LateRepliesKeeper {
 public:
  // The devices that still owe a reply.
  LateReplies& OwedReplies() { return owed_replies_; }

 private:
  LateReplies owed_replies_;
};

// One transport object's side of a late reply: the failure that left the link out of step (a
// time-out, or a reply to another command), until the next open, and where the next open of
// the device learns of it.
class LateReply {
 public:
  // `device` is the transport's name for the device, the key in LateReplies.
  explicit LateReply(std::string device) : device_(std::move(device)) {}

  // The device was opened through the backend that keeps `owed`: the link is in step again.
  // True when the device still owes a reply, which the caller takes off the link now.
  bool Opened(LateReplies& owed);
  // Raises the failure that left the link out of step, when there was one since the open.
  void ThrowIfOutOfStep() const;
  // The reply just read answers another command than the one sent: the probe is a reply ahead
  // or behind, and still owes the reply to that command. Every exchange raises `failure` until
  // the next open, as after a time-out.
  void MarkOutOfStep(std::exception_ptr failure);
  // A read timed out: raises `failure`, and so does every exchange until the next open.
  [[noreturn]] void TimedOut(const ReplyTimeoutError& failure);

 private:
  std::string device_;
  LateReplies* owed_ = nullptr;
  std::exception_ptr out_of_step_;
};

}  // namespace ostrella
