/*
 * Turns DP and AP register accesses into SWD request bytes, packs them into Commands, sends them
 * through the interface and hands the read words back to the waiting Transfers. Write places the
 * requests, splitting them over as many packets as needed and sending each one as it fills. A read
 * gets a Transfer that is queued before its requests, so pending_transfers_ and the read words in
 * the replies run in the same order. Reads return a DelayResult, fetched at once when now is set
 * and otherwise on Value(). A failure while sending or reading fails every pending read and resets
 * the queue.
 */
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"

#include "core/Utils/TextUtils.h"

namespace ostrella {

namespace {

constexpr uint8_t kApnDp = 0x01;
constexpr uint8_t kReadRequest = 0x02;  // RnW

// Request byte bits: bit 0 selects AP, bit 1 marks a read, and bits 2-3 hold the register address.
// Slot 5 (AP 0x4) read gives 4|1|2 = 0x07, and slot 2 (DP 0x8) write gives 0x08.
uint8_t RequestFor(DAPAccessIntf::REG reg, bool read) {
  const auto slot = static_cast<int32_t>(reg);
  auto request = static_cast<uint8_t>((slot % 4) * 4);
  if (slot >= 4) request |= kApnDp;
  if (read) request |= kReadRequest;
  return request;
}

}  // namespace

DAPAccessIntf::REG DapAccessCmsisDap::RegisterFor(int apndp, uint32_t address) const {
  if (address != 0x0 && address != 0x4 && address != 0x8 && address != 0xC) {
    throw ArgumentOutOfRangeError("address", std::string("no ") + (apndp ? "AP" : "DP") +
                                                 " register at " + FormatAddress(address));
  }
  // Slots 0-3 are the DP registers and 4-7 the AP registers; AP address 0x8 gives 1*4 + 2 = 6.
  return static_cast<REG>(apndp * 4 + static_cast<int32_t>(address / 4));
}

void DapAccessCmsisDap::WriteDP(uint32_t address, uint32_t value) {
  WriteReg(RegisterFor(0, address), value, 0);
}

void DapAccessCmsisDap::WriteAP(uint32_t address, uint32_t value) {
  // Masking keeps only the register bits, so AP address 0x14 is treated as 0x4; DP addresses are
  // not masked, and 0x14 there is refused.
  WriteReg(RegisterFor(1, address & 0xC), value, 0);
}

DelayResult<uint32_t> DapAccessCmsisDap::ReadDP(uint32_t address, bool now) {
  const REG reg = RegisterFor(0, address);
  try {
    return ReadReg(reg, 0, now);
  } catch (const std::exception& e) {
    // Only errors raised while queuing, or while reading with now set, are logged here; a deferred
    // read fails later, at Value().
    logger_->LogError(
        "trace: read_dp(addr=#" + HexUpper(address, 8) + ") -> error(" + e.what() + ")", &e);
    throw;
  }
}

DelayResult<uint32_t> DapAccessCmsisDap::ReadAP(uint32_t address, bool now) {
  return ReadReg(RegisterFor(1, address & 0xC), 0, now);
}

void DapAccessCmsisDap::WriteApMultiple(uint32_t address, const std::vector<uint32_t>& words) {
  const REG reg = RegisterFor(1, address & 0xC);
  try {
    RegWriteRepeat(static_cast<int32_t>(words.size()), reg, words, 0);
  } catch (const std::exception& e) {
    logger_->LogError(
        "trace: write_ap_multi(addr=%" + HexUpper(address, 8) + "), error:" + e.what(), &e);
    throw;
  }
}

DelayResult<std::vector<uint32_t>> DapAccessCmsisDap::ReadApMultiple(uint32_t address,
                                                                     int32_t count, bool now) {
  const REG reg = RegisterFor(1, address & 0xC);
  // Invoked at once; with now unset it only queues the reads.
  auto inner = [&] {
    try {
      return RegReadRepeat(count, reg, 0, now);
    } catch (const std::exception& e) {
      logger_->LogError("Exception in RegReadRepeat", &e);
      throw;
    }
  }();
  if (now) return inner;
  // This wrapper logs failures of the deferred read, which happen after this method has returned.
  return DelayResult<std::vector<uint32_t>>::FromCallback([inner, logger = logger_] {
    try {
      return inner.Value();
    } catch (const std::exception& e) {
      logger->LogError("Exception in readApRepeatCallback", &e);
      throw;
    }
  });
}

void DapAccessCmsisDap::WriteReg(REG reg, uint32_t value, int32_t dap_index) {
  const uint32_t words[] = {value};
  // Only queued: the write goes out when its packet fills or the queue is flushed.
  Write(dap_index, 1, RequestFor(reg, false), words);
}

DelayResult<uint32_t> DapAccessCmsisDap::ReadReg(REG reg, int32_t dap_index, bool now) {
  const auto transfer = Write(dap_index, 1, RequestFor(reg, true), {});
  // The lambda holds the Transfer by shared_ptr, so the Transfer outlives its removal from
  // pending_transfers_.
  auto read = [transfer] {
    const auto words = transfer->GetResult();
    if (words.size() != 1) {
      throw Exception("res len is wrong expected 1, actual=" + std::to_string(words.size()));
    }
    return words[0];
  };
  // With now set, GetResult drives the queue until this read's word is back.
  if (now) return DelayResult<uint32_t>::FromValue(read());
  return DelayResult<uint32_t>::FromCallback(read);
}

void DapAccessCmsisDap::RegWriteRepeat(int32_t count, REG reg, const std::vector<uint32_t>& words,
                                       int32_t dap_index) {
  // A negative count, or one that differs from the number of words, is refused.
  if (count < 0 || static_cast<size_t>(count) != words.size()) throw ArgumentError();
  Write(dap_index, count, RequestFor(reg, false), words);
}

DelayResult<std::vector<uint32_t>> DapAccessCmsisDap::RegReadRepeat(int32_t count, REG reg,
                                                                    int32_t dap_index, bool now) {
  const auto transfer = Write(dap_index, count, RequestFor(reg, true), {});
  auto read = [transfer, count] {
    auto words = transfer->GetResult();
    if (words.size() != static_cast<size_t>(count)) throw Exception();
    return words;
  };
  if (now) return DelayResult<std::vector<uint32_t>>::FromValue(read());
  return DelayResult<std::vector<uint32_t>>::FromCallback(read);
}

std::shared_ptr<DapAccessCmsisDap::Transfer> DapAccessCmsisDap::Write(
    int32_t dap_index, int32_t count, uint8_t request, std::span<const uint32_t> words) {
  std::lock_guard lock(probe_lock_);
  // The closed probe's placeholder packet has no room: nothing could ever be placed.
  if (!is_open_) throw InvalidOperationError("DAP register access needs an open probe");
  const bool read = (request & kReadRequest) != 0;
  if (count < 0 || (!read && words.size() != static_cast<size_t>(count))) {
    throw ArgumentError();
  }

  std::shared_ptr<Transfer> transfer;
  if (read) {
    // Queued before any request is placed, so its position matches the position of its words in
    // the replies.
    transfer = std::make_shared<Transfer>(*this, count);
    // No reply will ever carry words for an empty read: it is complete now, and queued it
    // would wait for them for ever.
    if (count == 0) {
      transfer->AddResponse({});
      return transfer;
    }
    pending_transfers_.push_back(transfer);
  }
  int32_t remaining = count;
  size_t placed = 0;
  // With 64-byte packets in block mode, 40 reads go in as 15, 15 and 10. After each 15 the packet
  // is full and sent, and the last 10 wait in the current command.
  while (remaining > 0) {
    const int32_t space = current_command_->GetRequestSpace(remaining, request, dap_index);
    if (space > 0) {
      std::optional<std::vector<uint32_t>> data;
      // The slice of the caller's words that matches the transfers just given room.
      if (!read) data.emplace(words.begin() + placed, words.begin() + placed + space);
      current_command_->Add(space, request, std::move(data), dap_index);
      remaining -= space;
      placed += static_cast<size_t>(space);
      if (current_command_->GetFull()) SendPacket();
    } else {
      if (current_command_->IsEmpty()) {
        // A request that fits nowhere, not even in an empty packet, would otherwise loop for ever.
        throw InvalidOperationError("a transfer does not fit in an empty packet");
      }
      logger_->LogDebug("_write: send packet [size==0]");
      SendPacket();
    }
  }
  return transfer;
}

void DapAccessCmsisDap::SendPacket() {
  std::lock_guard lock(probe_lock_);
  // With nothing to send this returns at once, so Flush only drains the replies.
  if (current_command_->IsEmpty()) return;
  const auto outstanding = static_cast<int32_t>(sent_commands_.size());
  // At most PacketCount packets are in flight; at the limit the oldest reply is read first.
  if (outstanding >= interface_->PacketCount()) {
    logger_->LogDebug("[cmd:" + std::to_string(current_command_->Uid()) +
                      "] _send_packet: reading packet; outstanding=" + std::to_string(outstanding) +
                      " >= max=" + std::to_string(interface_->PacketCount()));
    ReadPacket();
  }
  const auto bytes = current_command_->EncodeData();
  try {
    logger_->LogDebug("sending packet");
    interface_->Write(bytes);
  } catch (const std::exception& e) {
    // A failed USB write fails every pending read and resets the queue before the error
    // propagates.
    AbortAllTransfers(std::current_exception(), e);
    throw;
  }
  sent_commands_.push_back(std::move(current_command_));
  // The new command uses the probe's packet size, or 0 when none is known, which leaves it no
  // room.
  current_command_ = std::make_unique<Command>(packet_size_.value_or(0));
  // One packet in flight: its reply is read before anything else is sent.
  while (!sent_commands_.empty()) ReadPacket();
}

void DapAccessCmsisDap::ReadPacket() {
  std::lock_guard lock(probe_lock_);
  if (sent_commands_.empty()) throw InvalidOperationError("Sequence contains no elements");
  // Taken off the queue before decoding, so a command whose reply fails is never read again.
  const std::unique_ptr<Command> command = std::move(sent_commands_.front());
  sent_commands_.pop_front();

  std::vector<uint8_t> words;
  try {
    words = command->DecodeData(interface_->Read());
  } catch (const std::exception& e) {
    logger_->LogError("[cmd:" + std::to_string(command->Uid()) + "] _read_packet: got exception " +
                          e.what() + "; aborting all transfers!",
                      &e);
    AbortAllTransfers(std::current_exception(), e);
    // A reply to another command: whatever comes next would answer the wrong command too.
    if (dynamic_cast<const StrayReply*>(&e) != nullptr) {
      interface_->MarkOutOfStep(std::current_exception());
    }
    throw;
  }
  // Replies are appended, so a read that spans several packets gathers its words here.
  response_buffer_.insert(response_buffer_.end(), words.begin(), words.end());

  // Hand the words out in queue order; a read may collect its words from several replies.
  size_t consumed = 0;
  // A 20-word block read split as 15 + 5 gets 60 bytes from the first reply, fewer than its 80, so
  // the loop stops and the bytes wait. The second reply adds 20 more, and the transfer then gets
  // all 80.
  while (consumed < response_buffer_.size()) {
    // Bytes with no read waiting for them mean the replies and the queue disagree.
    if (pending_transfers_.empty()) throw InvalidOperationError("Sequence contains no elements");
    const auto& transfer = pending_transfers_.front();
    const auto size = static_cast<size_t>(transfer->ByteSize());
    if (response_buffer_.size() - consumed < size) break;
    transfer->AddResponse(std::span<const uint8_t>(response_buffer_).subspan(consumed, size));
    consumed += size;
    pending_transfers_.pop_front();
  }
  // Bytes of a read that is still short of its words stay at the front for the next reply.
  response_buffer_.erase(response_buffer_.begin(),
                         response_buffer_.begin() + static_cast<ptrdiff_t>(consumed));
}

void DapAccessCmsisDap::Flush() {
  std::lock_guard lock(probe_lock_);
  // SendPacket already reads every reply; the loop drains anything still outstanding.
  SendPacket();
  while (!sent_commands_.empty()) ReadPacket();
}

void DapAccessCmsisDap::AbortAllTransfers(std::exception_ptr failure, const std::exception& cause) {
  std::lock_guard lock(probe_lock_);
  // Counted before InitDeferredBuffers clears the queue.
  const size_t unread = sent_commands_.size();
  logger_->LogError(
      "aborting " + std::to_string(unread) + " pending reads after exception " + cause.what(),
      &cause);
  // Every waiting read gets the same failure, which its GetResult rethrows.
  for (const auto& transfer : pending_transfers_) transfer->AddError(failure);
  InitDeferredBuffers();
  // The replies of packets sent but never read are still on the USB pipe: take them off so
  // that the next command does not read a stale reply.
  if (dynamic_cast<const TransferError*>(&cause) != nullptr) {
    for (size_t i = 0; i < unread; ++i) interface_->Read();
  }
}

// Drops every queued transfer, sent command and stray byte, and starts a new empty command;
// queue_reset_count_ counts these resets.
void DapAccessCmsisDap::InitDeferredBuffers() {
  pending_transfers_.clear();
  current_command_ = std::make_unique<Command>(packet_size_.value_or(0));
  sent_commands_.clear();
  response_buffer_.clear();
  ++queue_reset_count_;
}

}  // namespace ostrella
