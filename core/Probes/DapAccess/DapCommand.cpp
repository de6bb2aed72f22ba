/*
 * Collects SWD transfer requests for one CMSIS-DAP packet, encodes them as a single
 * DAP_TransferBlock or DAP_Transfer command, and checks and unpacks the probe's reply. A caller
 * asks GetRequestSpace how many transfers still fit, calls Add for that many, and repeats until
 * GetFull reports no room. EncodeData is then called once, and DecodeData only after it. The first
 * request byte added decides block mode, and any different request byte turns it off for the rest
 * of the command. Once encoded, the command refuses further GetRequestSpace and Add calls, so it
 * is filled, sent and decoded only once.
 */
#include <algorithm>
#include <atomic>

#include "core/Probes/DapAccess/DapAccessCmsisDap.h"

namespace ostrella {

namespace {

constexpr uint8_t kDapTransfer = 0x05;
constexpr uint8_t kDapTransferBlock = 0x06;
constexpr uint8_t kReadRequest = 0x02;  // RnW
constexpr uint8_t kProtocolError = 0x08;

// Atomic so that Commands created on different threads still get distinct uids; the uid tags the
// queue's log lines.
std::atomic<int32_t> g_next_uid{0};

const char* const kAddAfterEncode = "_dataEncoded应为false";

// Little-endian, as the packet layout needs: 0x12345678 is appended as 78 56 34 12.
void AppendWord(std::vector<uint8_t>& bytes, uint32_t word) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(word >> shift));
}

// Two lowercase hex digits for log text: 0x1A gives "1a".
std::string CommandByte(uint8_t value) {
  static const char* const kDigits = "0123456789abcdef";
  return {kDigits[value >> 4], kDigits[value & 0x0F]};
}

// The ACK of the last transfer the probe performed.
void CheckResponse(uint8_t ack) {
  // A data-phase parity error comes as bit 3 alone (probe firmware reports no ACK with it),
  // so it is tested before the ACK bits.
  if ((ack & kProtocolError) != 0) throw DAPAccessIntf::TransferError("SWD protocol error");
  // Only the low three ACK bits decide. 1 returns, 2 and 4 map to timeout and fault errors, 7
  // means no ACK, and any other pattern is reported with its value.
  switch (ack & 0x07) {
    case 1:
      return;
    case 2:
      throw DAPAccessIntf::TransferTimeoutError();
    case 4:
      throw DAPAccessIntf::TransferFaultError();
    case 7:
      throw DAPAccessIntf::NoAckError("No ACK received");
    default:
      throw DAPAccessIntf::TransferError("Unexpected ACK value " + std::to_string(ack & 0x07) +
                                         " returned by probe");
  }
}

// Bounds-checked read, so an empty reply raises IndexOutOfRangeError instead of reading past the
// vector.
uint8_t At(const std::vector<uint8_t>& bytes, size_t index) {
  if (index >= bytes.size()) throw IndexOutOfRangeError();
  return bytes[index];
}

}  // namespace

DapAccessCmsisDap::Command::Command(int32_t packet_size)
    : uid_(g_next_uid.fetch_add(1)), packet_size_(packet_size) {}

// Free slots follow the packet layouts. Block: request 5 header bytes + 4 per written word,
// reply 4 header bytes + 4 per read word. Plain: request 3 header bytes + 1 per read and 5 per
// write, reply 3 header bytes + 4 per read word. Signed on purpose: a full packet goes negative.
int32_t DapAccessCmsisDap::Command::FreeSlots(bool block, bool read) const {
  const int32_t p = packet_size_;
  const int32_t r = read_count_;
  const int32_t w = write_count_;
  // With a 64-byte packet and nothing added yet, a block read takes (64-4)/4 = 15 words and a
  // block write (64-5)/4 = 14.
  if (block) return read ? (p - 4 - 4 * r) / 4 : (p - 5 - 4 * w) / 4;
  // Plain reads are limited both by reply space and by their one request byte each. With 64 bytes
  // and nothing added, a read gets min(61/4, 61) = 15 and a write gets 61/5 = 12.
  return read ? std::min((p - 3 - 4 * r) / 4, p - 3 - r - 5 * w) : (p - 3 - r - 5 * w) / 5;
}

int32_t DapAccessCmsisDap::Command::GetRequestSpace(int32_t count, uint8_t request,
                                                    int32_t dap_index) const {
  if (data_encoded_) throw InvalidOperationError(kAddAfterEncode);
  // A packet addresses one DAP index; returning 0 makes the caller send this packet and start a
  // new one.
  if (dap_index_ != -1 && dap_index_ != dap_index) return 0;
  // Block layout is assumed only while every request so far matches this one; otherwise the space
  // is counted with the plain layout.
  const bool block = block_allowed_ && (!block_request_ || *block_request_ == request);
  int32_t space = std::min(count, FreeSlots(block, (request & kReadRequest) != 0));
  // DAP_Transfer counts its transfers in one byte.
  if (!block) space = std::min(space, 255 - read_count_ - write_count_);
  // FreeSlots goes negative on a full packet; 0 tells the caller to send first.
  return std::max(space, 0);
}

void DapAccessCmsisDap::Command::Add(int32_t count, uint8_t request,
                                     std::optional<std::vector<uint32_t>> data, int32_t dap_index) {
  if (data_encoded_) throw InvalidOperationError(kAddAfterEncode);
  // The first Add fixes the DAP index for the whole packet.
  if (dap_index_ == -1) dap_index_ = dap_index;
  if (dap_index_ != dap_index) throw InvalidOperationError("_dapIndex应与dapIndex一致");
  if (!block_request_) {
    block_request_ = request;
  } else if (*block_request_ != request) {
    // Once cleared, block mode stays off for this command, and EncodeData then picks the plain
    // layout.
    block_allowed_ = false;
  }
  if ((request & kReadRequest) != 0) {
    read_count_ += count;
  } else {
    write_count_ += count;
  }
  // Requests keep Add order, which is the order of the transfers in the packet and of the read
  // words in the reply.
  requests_.push_back({std::move(data), count, request});
}

bool DapAccessCmsisDap::Command::GetFull() const {
  // The packet counts as full as soon as either a read or a write has no room left.
  return FreeSlots(block_allowed_, true) <= 0 || FreeSlots(block_allowed_, false) <= 0;
}

std::vector<uint8_t> DapAccessCmsisDap::Command::EncodeData() {
  if (requests_.empty()) throw InvalidOperationError("no transfer to encode");
  // Set before encoding, so the command stays closed to Add even if encoding throws.
  data_encoded_ = true;
  return block_allowed_ ? EncodeTransferBlock() : EncodeTransfer();
}

std::vector<uint8_t> DapAccessCmsisDap::Command::EncodeTransfer() const {
  // Header: command byte, DAP index, then the total transfer count in one byte, which
  // GetRequestSpace keeps at 255 or less.
  std::vector<uint8_t> bytes{kDapTransfer, static_cast<uint8_t>(dap_index_),
                             static_cast<uint8_t>(read_count_ + write_count_)};
  for (const Request& r : requests_) {
    const bool write = (r.request & kReadRequest) == 0;
    if (write && (!r.data || static_cast<int64_t>(r.data->size()) > r.count)) {
      throw InvalidOperationError("write request without matching data");
    }
    for (int32_t i = 0; i < r.count; ++i) {
      // Each transfer repeats its request byte, and a write follows it with its 4-byte word.
      bytes.push_back(r.request);
      if (!write) continue;
      if (static_cast<size_t>(i) >= r.data->size()) throw IndexOutOfRangeError();
      AppendWord(bytes, (*r.data)[static_cast<size_t>(i)]);
    }
  }
  return bytes;
}

std::vector<uint8_t> DapAccessCmsisDap::Command::EncodeTransferBlock() const {
  // A block carries one direction only, so mixed reads and writes, or no request at all, cannot
  // use this layout.
  if ((read_count_ != 0 && write_count_ != 0) || !block_request_) {
    throw InvalidOperationError("a transfer block needs one request only");
  }
  const int32_t total = read_count_ + write_count_;
  // Header: command byte, DAP index, 16-bit little-endian count, then the one request byte shared
  // by every transfer; 300 transfers give count bytes 2C 01.
  std::vector<uint8_t> bytes{kDapTransferBlock, static_cast<uint8_t>(dap_index_),
                             static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                             *block_request_};
  for (const Request& r : requests_) {
    if (r.request != *block_request_) {
      throw InvalidOperationError("a transfer block needs one request only");
    }
    // Reads add no bytes here; only write words follow the header.
    if ((r.request & kReadRequest) != 0) continue;
    if (!r.data) throw ArgumentNullError("data");
    if (static_cast<int64_t>(r.data->size()) != r.count) {
      throw InvalidOperationError("write request without matching data");
    }
    for (uint32_t word : *r.data) AppendWord(bytes, word);
  }
  return bytes;
}

std::vector<uint8_t> DapAccessCmsisDap::Command::DecodeData(
    const std::vector<uint8_t>& reply) const {
  if (requests_.empty() || !data_encoded_) {
    throw InvalidOperationError("no packet was sent to decode a reply for");
  }
  const bool block = block_allowed_;
  const uint8_t command = block ? kDapTransferBlock : kDapTransfer;
  const char* const name = block ? "DAP_TRANSFER_BLOCK" : "DAP_TRANSFER";
  // A reply whose first byte names another command is raised as a StrayReplyError with that byte
  // in its text.
  if (At(reply, 0) != command) {
    throw StrayReplyError<DAPAccessIntf::TransferError>(
        std::string(name) + " response error: response is for command " + CommandByte(reply[0]));
  }
  // The reply header is the command byte, the count (two bytes for block, one for plain) and the
  // ACK, so the ACK sits at index 3 or 2.
  const size_t header = block ? 4 : 3;
  if (reply.size() < header) throw IndexOutOfRangeError();
  // The ACK comes first: a transfer that stopped on a FAULT reports the FAULT, not the count.
  CheckResponse(reply[header - 1]);
  const int32_t done = block ? reply[1] | reply[2] << 8 : reply[1];
  // Every queued transfer must have run; a lower count means the probe stopped early.
  if (done != read_count_ + write_count_) throw DAPAccessIntf::TransferError();

  // A full HID report is longer than the words; a short reply would shift every later word.
  const size_t data_bytes = 4 * static_cast<size_t>(read_count_);
  if (reply.size() - header < data_bytes) {
    throw DAPAccessIntf::TransferError(std::string(name) + " response error: reply holds " +
                                       std::to_string(reply.size() - header) + " of " +
                                       std::to_string(data_bytes) + " data bytes");
  }
  // Only the read words are returned: a plain reply for two reads yields bytes 3 to 10, and any
  // padding after them is dropped.
  return std::vector<uint8_t>(reply.begin() + static_cast<ptrdiff_t>(header),
                              reply.begin() + static_cast<ptrdiff_t>(header + data_bytes));
}

}  // namespace ostrella
