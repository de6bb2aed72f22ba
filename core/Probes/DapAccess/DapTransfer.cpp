/*
 * Holds the outcome of one queued register read. ReadPacket delivers its bytes through
 * AddResponse, or AbortAllTransfers delivers a failure through AddError. GetResult drives the
 * owner's queue until one of them has arrived.
 */
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"

#include "core/Utils/CommonUtils.h"

namespace ostrella {

// Four bytes per requested word; ReadPacket slices replies by this size.
DapAccessCmsisDap::Transfer::Transfer(DapAccessCmsisDap& owner, int32_t count)
    : owner_(owner), byte_size_(4 * count) {}

void DapAccessCmsisDap::Transfer::AddResponse(std::span<const uint8_t> bytes) {
  // Only the exact slice for this read is accepted.
  if (bytes.size() != static_cast<size_t>(byte_size_)) throw ArgumentError();
  result_ = CommonUtils::ByteListToU32leList(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void DapAccessCmsisDap::Transfer::AddError(std::exception_ptr error) {
  if (!error) throw ArgumentNullError("error");
  error_ = error;
}

std::vector<uint32_t> DapAccessCmsisDap::Transfer::GetResult() {
  std::lock_guard lock(owner_.probe_lock_);
  // Replies to sent packets are read first; only when none is outstanding is the current command
  // flushed.
  while (!result_ && !error_) {
    if (!owner_.sent_commands_.empty()) {
      owner_.ReadPacket();
    } else if (!owner_.current_command_->IsEmpty()) {
      owner_.Flush();
    } else {
      // Nothing queued could ever bring the words.
      throw ArgumentError();
    }
  }
  // A stored failure stays, so every later GetResult rethrows it.
  if (error_) std::rethrow_exception(error_);
  return *result_;
}

}  // namespace ostrella
