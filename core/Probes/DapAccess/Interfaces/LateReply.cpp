/*
 * Records owed replies in a mutex-guarded set kept by a backend: MarkOutOfStep adds the device and
 * keeps the failure, and the next Opened removes the entry once and clears the failure.
 */
#include "core/Probes/DapAccess/Interfaces/LateReply.h"

namespace ostrella {

void LateReplies::Expect(const std::string& device) {
  std::lock_guard lock(lock_);
  devices_.insert(device);
}

bool LateReplies::Take(const std::string& device) {
  std::lock_guard lock(lock_);
  return devices_.erase(device) != 0;
}

bool LateReply::Opened(LateReplies& owed) {
  owed_ = &owed;
  out_of_step_ = nullptr;
  return owed.Take(device_);
}

void LateReply::ThrowIfOutOfStep() const {
  if (out_of_step_) std::rethrow_exception(out_of_step_);
}

void LateReply::MarkOutOfStep(std::exception_ptr failure) {
  out_of_step_ = std::move(failure);
  // owed_ is set only by Opened, so this needs an earlier open.
  owed_->Expect(device_);
}

void LateReply::TimedOut(const ReplyTimeoutError& failure) {
  MarkOutOfStep(std::make_exception_ptr(failure));
  std::rethrow_exception(out_of_step_);
}

}  // namespace ostrella
