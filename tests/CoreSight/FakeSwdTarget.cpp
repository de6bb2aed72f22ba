/*
 * Acts as both the probe and the chip behind it: Write answers a DAP command packet at once and
 * queues the reply for Read, advancing the virtual clock by 250 µs. Transfer packets are split
 * into single DP or AP accesses, each logged as text, passed through ack_override and then applied
 * to the DP registers, the SELECT value or the per-APSEL port models. MEM-AP DRW accesses go first
 * to on_read and on_write, and otherwise to the word-addressed memory map. A FAULT sets a sticky
 * error that fails every AP access until a DP0 write clears it.
 */
#include "tests/CoreSight/FakeSwdTarget.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "tests/common/VirtualClock.h"

namespace ostrella::test {
namespace {

constexpr uint8_t kAckOk = 1;
constexpr uint8_t kAckFault = 4;
constexpr auto kExchangeTime = std::chrono::microseconds(250);

// Reads a little-endian word and throws if the request ends early.
uint32_t LittleWord(const Bytes& bytes, size_t at) {
  if (at + 4 > bytes.size()) throw std::runtime_error("transfer request too short");
  return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

void PutWord(Bytes& bytes, uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

std::string Hex(uint32_t value, int digits) {
  char text[16];
  // Upper-case hex, zero-padded to the given width: Hex(0xC, 2) is "0C".
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

// Formats packets the way the tests write them, such as "02 01".
std::string HexBytes(const Bytes& bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    if (!text.empty()) text += ' ';
    text += Hex(b, 2);
  }
  return text;
}

FakeSwdTarget::FakeSwdTarget() { aps[0] = Ap{}; }

void FakeSwdTarget::Write(const std::vector<uint8_t>& packet) {
  TestClock().Advance(kExchangeTime);
  packets_.push_back(packet);
  replies_.push_back(Answer(packet));
}

// Replies come back in request order, and a Read with none queued throws.
std::vector<uint8_t> FakeSwdTarget::Read() {
  if (replies_.empty()) throw std::runtime_error("read without a request");
  Bytes reply = std::move(replies_.front());
  replies_.pop_front();
  return reply;
}

std::vector<Bytes> FakeSwdTarget::TransferPackets() const {
  std::vector<Bytes> transfers;
  for (const auto& packet : packets_) {
    if (!packet.empty() && (packet[0] == 0x05 || packet[0] == 0x06)) transfers.push_back(packet);
  }
  return transfers;
}

void FakeSwdTarget::ClearLog() {
  packets_.clear();
  accesses_.clear();
}

uint32_t FakeSwdTarget::Word(uint32_t address) const {
  // An unaligned address reads its containing word, and a word never written reads 0.
  const auto found = memory.find(address & ~3u);
  return found == memory.end() ? 0 : found->second;
}

Bytes FakeSwdTarget::Answer(const Bytes& request) {
  if (request.empty()) throw std::runtime_error("empty request");
  switch (request[0]) {
    case 0x00:
      return AnswerInfo(request.at(1));
    case 0x02:
      // A request for port 0 is answered with port 1; any other port number is echoed.
      return {0x02, request.at(1) == 0 ? uint8_t{1} : request.at(1)};
    case 0x05:
      return AnswerTransfer(request, false);
    case 0x06:
      return AnswerTransfer(request, true);
    case 0x04:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x15:
    case 0x17:
    case 0x18:
      // Setup commands get status 0, and unknown commands get 0xFF.
      return {request[0], 0x00};
    default:
      return {request[0], 0xFF};
  }
}

Bytes FakeSwdTarget::AnswerInfo(uint8_t id) const {
  // Info strings carry their length including the terminator: "2.1.0" gives 00 06, then five
  // characters and 00.
  auto text = [](const std::string& value) {
    Bytes reply;
    reply.reserve(value.size() + 3);
    reply.push_back(0x00);
    reply.push_back(static_cast<uint8_t>(value.size() + 1));
    for (char c : value) reply.push_back(static_cast<uint8_t>(c));
    reply.push_back(0);
    return reply;
  };
  switch (id) {
    case 0x04:
      return text("2.1.0");
    case 0x09:
      return text("0254");
    case 0xF0:
      return {0x00, 1, 0x01};
    case 0xFE:
      return {0x00, 1, 1};
    case 0xFF:
      return {0x00, 2, static_cast<uint8_t>(probe_packet_size),
              static_cast<uint8_t>(probe_packet_size >> 8)};
    default:
      return {0x00, 0};
  }
}

Bytes FakeSwdTarget::AnswerTransfer(const Bytes& request, bool block) {
  size_t count = 0;
  size_t at = 0;
  // A block transfer has a two-byte count at offset 2 and one request byte at offset 4 shared by
  // every word; a plain transfer has a one-byte count and a request byte before each access.
  if (block) {
    count = static_cast<size_t>(request.at(2)) | (static_cast<size_t>(request.at(3)) << 8);
    at = 5;
  } else {
    count = request.at(2);
    at = 3;
  }
  Bytes data;
  size_t done = 0;
  uint8_t ack = kAckOk;
  for (; done < count; ++done) {
    const uint8_t req = block ? request.at(4) : request.at(at++);
    // Request byte: bit 0 selects AP, bit 1 read, and bits 3:2 the register offset.
    Access access{(req & 1) != 0, (req & 2) != 0, static_cast<uint32_t>(req & 0x0C), 0};
    if (!access.read) {
      access.value = LittleWord(request, at);
      at += 4;
    }
    // AP accesses take APSEL and bank from SELECT: SELECT 0x010000F0 with offset 0xC gives
    // 0x010000FC.
    if (access.ap) access.address |= (select & 0xFF000000) | (select & 0xF0);
    uint32_t value = 0;
    ack = Transfer(access, value);
    // Processing stops at the first non-OK ack; the reply counts only the accesses done before it,
    // then gives that ack and the data read so far.
    if (ack != kAckOk) break;
    if (access.read) PutWord(data, value);
  }
  Bytes reply{request[0]};
  reply.push_back(static_cast<uint8_t>(done));
  if (block) reply.push_back(static_cast<uint8_t>(done >> 8));
  reply.push_back(ack);
  reply.insert(reply.end(), data.begin(), data.end());
  return reply;
}

// Replaces any current override; the ack goes to the first matching access only.
void FakeSwdTarget::AnswerOnce(uint8_t ack, std::function<bool(const Access&)> matches) {
  ack_override = [ack, matches = std::move(matches),
                  answered = false](const Access& access) mutable -> std::optional<uint8_t> {
    if (answered || !matches(access)) return std::nullopt;
    answered = true;
    return ack;
  };
}

uint8_t FakeSwdTarget::Transfer(const Access& access, uint32_t& read_value) {
  // The access is logged before the override runs, so failed accesses also show in Accesses.
  std::string text = access.read ? "R " : "W ";
  if (access.ap) {
    text += "AP" + std::to_string(access.address >> 24) + " " + Hex(access.address & 0xFF, 2);
  } else {
    text += "DP" + Hex(access.address, 1);
  }
  if (!access.read) text += " " + Hex(access.value, 8);
  accesses_.push_back(text);
  if (ack_override) {
    if (const auto ack = ack_override(access)) {
      // An injected FAULT sets the sticky error just as a real one does.
      if (*ack == kAckFault) sticky_error = true;
      if (*ack != kAckOk) return *ack;
    }
  }
  return access.ap ? ApAccess(access, read_value) : DpAccess(access, read_value);
}

uint8_t FakeSwdTarget::DpAccess(const Access& access, uint32_t& read_value) {
  switch (access.address) {
    case 0x0:
      if (access.read) {
        read_value = dpidr;
      } else if (access.value & 0x04) {
        sticky_error = false;  // STKERRCLR
      }
      break;
    case 0x4: {
      const uint32_t bank = select & 0xF;
      if (access.read) {
        // Banks other than 0 read 0xB0 ORed with the bank number, so tests can see which bank was
        // selected; in bank 0 the sticky error shows as 0x20.
        read_value = bank == 0 ? (ctrl_stat | (sticky_error ? 0x20u : 0u)) : (0xB0u | bank);
      } else if (bank == 0) {
        ctrl_stat = access.value & 0x5F000F00;
        // With power_acks set, each acknowledge bit follows its request bit one place higher.
        if (power_acks) {
          if (ctrl_stat & 0x40000000) ctrl_stat |= 0x80000000;
          if (ctrl_stat & 0x10000000) ctrl_stat |= 0x20000000;
        }
      }
      break;
    }
    case 0x8:
      if (!access.read) select = access.value;
      break;
    default:
      break;
  }
  return kAckOk;
}

uint8_t FakeSwdTarget::ApAccess(const Access& access, uint32_t& read_value) {
  // A pending sticky error FAULTs every AP access, even to absent ports.
  if (sticky_error) return kAckFault;
  const auto found = aps.find(access.address >> 24);
  if (found == aps.end()) return kAckOk;  // no port: reads as zero, writes are ignored
  Ap& ap = found->second;
  const uint32_t offset = access.address & 0xFF;
  // IDR answers on every port; non-memory ports ignore all other registers.
  if (offset == 0xFC) {
    if (access.read) read_value = ap.idr;
    return kAckOk;
  }
  if (!ap.mem_ap) return kAckOk;
  switch (offset) {
    case 0x00:
      if (access.read) {
        read_value = ap.csw;
      } else {
        // Only writable bits change, and a size the port does not list keeps the old size field; 8
        // << (csw & 7) turns field 0 into 8 bits and field 2 into 32.
        uint32_t csw = (ap.csw & ~ap.csw_writable) | (access.value & ap.csw_writable);
        if (!ap.sizes.contains(8 << (csw & 7))) csw = (csw & ~7u) | (ap.csw & 7u);
        ap.csw = csw;
      }
      return kAckOk;
    case 0x04:
      if (access.read) {
        read_value = ap.tar;
      } else {
        ap.tar = access.value;
      }
      return kAckOk;
    case 0x0C:
      return DrwAccess(ap, access.read, access.value, read_value);
    case 0xF4:
      if (access.read) read_value = ap.cfg;
      return kAckOk;
    case 0xF8:
      if (access.read) read_value = ap.base;
      return kAckOk;
    default:
      return kAckOk;
  }
}

uint8_t FakeSwdTarget::DrwAccess(Ap& ap, bool read, uint32_t value, uint32_t& read_value) {
  const int size = 8 << (ap.csw & 7);
  const uint32_t address = ap.tar;
  const uint32_t word_address = address & ~3u;
  // Words in faulting_words FAULT and set the sticky error before any hook runs.
  if (faulting_words.contains(word_address)) {
    sticky_error = true;
    return kAckFault;
  }
  if (read) {
    std::optional<uint32_t> hooked = on_read ? on_read(word_address) : std::nullopt;
    read_value = hooked ? *hooked : Word(word_address);
  } else {
    uint32_t mask = 0xFFFFFFFF;
    // Narrow writes keep only their byte lanes, so an 8-bit write at an address ending in 1 uses
    // mask 0x0000FF00; the hook sees the unaligned address, and memory is merged only when the
    // hook declines.
    if (size == 8) mask = 0xFFu << (8 * (address & 3));
    if (size == 16) mask = 0xFFFFu << (8 * (address & 2));
    const uint32_t lanes = value & mask;
    if (!(on_write && on_write(address, lanes, size))) {
      memory[word_address] = (Word(word_address) & ~mask) | lanes;
    }
  }
  // When CSW bits 5:4 are 01, TAR advances by the access size but wraps within the page: with page
  // 0x400, 0x200003FC plus 4 becomes 0x20000000.
  if ((ap.csw & 0x30) == 0x10) {
    const uint32_t page_mask = ap.page - 1;
    ap.tar = (ap.tar & ~page_mask) | ((ap.tar + static_cast<uint32_t>(size / 8)) & page_mask);
  }
  return kAckOk;
}

}  // namespace ostrella::test
