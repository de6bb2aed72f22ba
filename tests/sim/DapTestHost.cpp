/*
 * Drives a CMSIS-DAP probe with whole command packets, one in flight at a time. Exchange sends a
 * packet, padded to the full size for HID, and checks that the reply echoes the command byte.
 * Transfer packs DAP_Transfer requests into as many packets as they need, and the DP, AP, memory
 * and core-register helpers all build on it. Two caches are shared across calls: the last DP
 * SELECT value and whether CSW holds word auto-increment. Connect resets both, so it must come
 * before any access. Call chains register writes, Resume, halt polling and a read of r0.
 */
#include "tests/sim/DapTestHost.h"

#include <algorithm>
#include <string>

#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"
#include "core/Utils/TextUtils.h"
#include "tests/sim/SimulatedProbe.h"

namespace ostrella::sim {

namespace {
// CMSIS-DAP command ids.
constexpr uint8_t kConnect = 0x02;
constexpr uint8_t kTransferConfigure = 0x04;
constexpr uint8_t kTransfer = 0x05;
constexpr uint8_t kTransferBlock = 0x06;
constexpr uint8_t kSwjClock = 0x11;
constexpr uint8_t kSwjSequence = 0x12;
constexpr uint8_t kSwdConfigure = 0x13;

// DAP_Transfer request bits and acknowledges.
constexpr uint8_t kApNDp = 0x01;
constexpr uint8_t kRnW = 0x02;
constexpr uint8_t kTransferOk = 0x01;

// DP registers (A[3:2] << 2) and MEM-AP registers in bank 0.
constexpr uint8_t kDpIdr = 0x00;
constexpr uint8_t kDpAbort = 0x00;
constexpr uint8_t kDpCtrlStat = 0x04;
constexpr uint8_t kDpSelect = 0x08;
constexpr uint8_t kApCsw = 0x00;
constexpr uint8_t kApTar = 0x04;
constexpr uint8_t kApDrw = 0x0C;

constexpr uint32_t kPowerUpRequests = 0x50000000;  // CSYSPWRUPREQ | CDBGPWRUPREQ
constexpr uint32_t kPowerUpAcks = 0xA0000000;
constexpr uint32_t kClearStickies = 0x1E;  // ORUNERRCLR | WDERRCLR | STKERRCLR | STKCMPCLR
// Word accesses, single auto-increment, privileged data access with debug software enabled.
constexpr uint32_t kCswWordIncrement = 0x23000012;
constexpr uint32_t kAutoIncrementWindow = 0x400;

// ARMv7-M debug registers.
constexpr uint32_t kDhcsr = 0xE000EDF0;
constexpr uint32_t kDcrsr = 0xE000EDF4;
constexpr uint32_t kDcrdr = 0xE000EDF8;
constexpr uint32_t kDbgKey = 0xA05F0000;
constexpr uint32_t kCDebugEn = 1u << 0;
constexpr uint32_t kCHalt = 1u << 1;
constexpr uint32_t kSRegRdy = 1u << 16;
constexpr uint32_t kSHalt = 1u << 17;
constexpr uint32_t kDcrsrWrite = 1u << 16;

// The request byte: APnDP for an AP, RnW for a read, and A[3:2] from the mask, so the bank bits
// above go to SELECT instead; a DRW read gives 0x01 | 0x02 | 0x0C = 0x0F.
uint8_t ApRequest(uint8_t address, bool read) {
  return static_cast<uint8_t>(kApNDp | (read ? kRnW : 0) | (address & 0x0C));
}
// Same as ApRequest with APnDP clear; a CTRL/STAT read gives 0x02 | 0x04 = 0x06.
uint8_t DpRequest(uint8_t address, bool read) {
  return static_cast<uint8_t>((read ? kRnW : 0) | (address & 0x0C));
}

// Little-endian, as CMSIS-DAP carries words: 0x12345678 goes out as 78 56 34 12.
void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Throws rather than reading past a reply that stopped short.
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at) {
  if (at + 4 > bytes.size()) throw InvalidOperationError("reply too short for its data");
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Only called with a failing result, so anything other than Timeout or Disconnected reads as an
// I/O error.
std::string LinkText(LinkResult result) {
  switch (result) {
    case LinkResult::Timeout:
      return "timed out";
    case LinkResult::Disconnected:
      return "the probe is gone";
    default:
      return "I/O error";
  }
}
}  // namespace

DapTestHost::DapTestHost(PacketEndpoint& probe, size_t packet_size, bool pad)
    : probe_(probe), packet_size_(packet_size), pad_(pad) {
  // The 16-byte floor leaves room for at least (16 - 5) / 4 = 2 words in each DAP_TransferBlock
  // packet, so the memory loops always make progress.
  if (packet_size_ < 16) throw ArgumentOutOfRangeError("packet_size", "too small for a command");
}

// Takes the packet size from the probe's configuration and pads only for the HID flavour, whose
// reports have a fixed size.
DapTestHost::DapTestHost(SimulatedProbe& probe)
    : DapTestHost(probe, probe.Config().dap.packet_size,
                  probe.Config().flavour == ProbeFlavour::Hid) {}

std::vector<uint8_t> DapTestHost::Exchange(std::span<const uint8_t> command) {
  if (command.empty() || command.size() > packet_size_) {
    throw ArgumentOutOfRangeError("command", "empty or longer than a packet");
  }
  // packet_ is reused for every exchange so the buffer is not reallocated each time; padding
  // appends zeros up to packet_size_.
  packet_.assign(command.begin(), command.end());
  if (pad_) packet_.resize(packet_size_, 0);
  LinkResult result = probe_.Write(packet_);
  if (result != LinkResult::Ok) throw InvalidOperationError("packet write: " + LinkText(result));
  std::vector<uint8_t> reply;
  result = probe_.Read(reply);
  if (result != LinkResult::Ok) throw InvalidOperationError("packet read: " + LinkText(result));
  // Counted once the read succeeds, even if the echo check below then throws.
  ++packets_;
  if (reply.empty() || reply[0] != command[0]) {
    throw InvalidOperationError("reply to command " + HexUpper(command[0], 2) +
                                " names another command");
  }
  return reply;
}

uint32_t DapTestHost::Connect(uint32_t clock_hz) {
  // Port 1 requests SWD; reply byte 1 is the port the probe actually selected.
  if (Exchange({kConnect, 0x01}).at(1) != 0x01) {
    throw InvalidOperationError("DAP_Connect did not select SWD");
  }
  // Byte 1 of these replies is the status, and 0x00 is DAP_OK.
  auto check_ok = [](const std::vector<uint8_t>& reply, const char* what) {
    if (reply.size() < 2 || reply[1] != 0x00) throw InvalidOperationError(std::string(what));
  };
  // The clock goes out little-endian: 8'000'000 is 0x007A1200, sent as 00 12 7A 00.
  check_ok(Exchange({kSwjClock, static_cast<uint8_t>(clock_hz), static_cast<uint8_t>(clock_hz >> 8),
                     static_cast<uint8_t>(clock_hz >> 16), static_cast<uint8_t>(clock_hz >> 24)}),
           "DAP_SWJ_Clock failed");
  // No idle cycles, 100 WAIT retries, no value-match retries.
  check_ok(Exchange({kTransferConfigure, 0x00, 100, 0x00, 0x00, 0x00}),
           "DAP_TransferConfigure failed");
  // 0x00 selects one turnaround cycle and no data phase after a WAIT or FAULT.
  check_ok(Exchange({kSwdConfigure, 0x00}), "DAP_SWD_Configure failed");
  // A line reset (56 ones), the JTAG-to-SWD select code 0xE79E, another line reset and two
  // idle cycles.
  check_ok(Exchange({kSwjSequence, 56, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
           "line reset failed");
  // Sent LSB first, so 0x9E then 0xE7 put 0xE79E on the line.
  check_ok(Exchange({kSwjSequence, 16, 0x9E, 0xE7}), "JTAG-to-SWD sequence failed");
  // 64 bits LSB first: 48 ones from the six 0xFF bytes and 6 from 0x3F make 54, above the 50 a
  // line reset needs, and the remaining bits are low.
  check_ok(Exchange({kSwjSequence, 64, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x00}),
           "line reset failed");
  // No value Select composes has bits 3:0 set, so after this the first Select always writes
  // SELECT.
  select_ = 0xFFFFFFFF;
  csw_set_ = false;
  // After a line reset the DP accepts other accesses only once DPIDR has been read, so it is read
  // first.
  const uint32_t dpidr = ReadDp(kDpIdr);
  WriteDp(kDpAbort, kClearStickies);
  WriteDp(kDpCtrlStat, kPowerUpRequests);
  // Throws on the 101st CTRL/STAT read that still lacks both acknowledges.
  for (int poll = 0; (ReadDp(kDpCtrlStat) & kPowerUpAcks) != kPowerUpAcks; ++poll) {
    if (poll == 100) throw InvalidOperationError("debug power-up not acknowledged");
  }
  return dpidr;
}

// Packs requests greedily into packets. A write takes 5 command bytes and no reply data; a read
// takes 1 command byte and 4 reply bytes. With 64-byte packets, 15 reads give a reply of 3 + 60 =
// 63 bytes, and a 16th would need 67, so it starts the next packet. The 255 cap is there because
// the count is a single byte.
std::vector<uint32_t> DapTestHost::Transfer(std::span<const Request> requests) {
  std::vector<uint32_t> values;
  size_t next = 0;
  while (next < requests.size()) {
    // As many requests as the command and its reply each fit in one packet.
    std::vector<uint8_t> command{kTransfer, 0x00, 0x00};
    size_t reply_size = 3;
    const size_t first = next;
    while (next < requests.size() && next - first < 255) {
      const bool read = (requests[next].request & kRnW) != 0;
      const size_t request_size = read ? 1 : 5;
      if (command.size() + request_size > packet_size_ || (read && reply_size + 4 > packet_size_)) {
        break;
      }
      command.push_back(requests[next].request);
      if (read) {
        reply_size += 4;
      } else {
        Put32(command, requests[next].value);
      }
      ++next;
    }
    const size_t count = next - first;
    command[2] = static_cast<uint8_t>(count);
    const std::vector<uint8_t> reply = Exchange(command);
    if (reply.size() < 3) throw InvalidOperationError("DAP_Transfer reply too short");
    // Byte 1 is how many requests ran and byte 2 the last acknowledge with its protocol-error and
    // mismatch bits; anything but a clean OK for the whole batch throws.
    if (reply[1] != count || (reply[2] & 0x1F) != kTransferOk) {
      throw InvalidOperationError("DAP_Transfer stopped after " + std::to_string(reply[1]) +
                                  " of " + std::to_string(count) + " with response " +
                                  HexUpper(reply[2], 2));
    }
    // Read values follow the 3-byte header in request order, and writes contribute nothing.
    size_t at = 3;
    for (size_t i = first; i < next; ++i) {
      if ((requests[i].request & kRnW) == 0) continue;
      values.push_back(Get32(reply, at));
      at += 4;
    }
  }
  return values;
}

uint32_t DapTestHost::ReadDp(uint8_t address) {
  const Request request{DpRequest(address, true)};
  return Transfer({&request, 1}).at(0);
}

void DapTestHost::WriteDp(uint8_t address, uint32_t value) {
  const Request request{DpRequest(address, false), value};
  Transfer({&request, 1});
  // Kept so that Select can skip a write of the value SELECT already holds.
  if (address == kDpSelect) select_ = value;
}

void DapTestHost::Select(uint8_t apsel, uint8_t bank) {
  // APSEL goes in bits 31:24 and the bank in 7:4: APSEL 0, bank 0xF gives 0x000000F0.
  const uint32_t select = static_cast<uint32_t>(apsel) << 24 | (bank & 0xFu) << 4;
  if (select != select_) WriteDp(kDpSelect, select);
}

uint32_t DapTestHost::ReadAp(uint8_t apsel, uint8_t address) {
  // The address's high nibble is the bank and its low bits travel in the request: 0xFC means bank
  // 0xF with A[3:2] = 0xC.
  Select(apsel, static_cast<uint8_t>(address >> 4));
  const Request request{ApRequest(address, true)};
  return Transfer({&request, 1}).at(0);
}

void DapTestHost::WriteAp(uint8_t apsel, uint8_t address, uint32_t value) {
  Select(apsel, static_cast<uint8_t>(address >> 4));
  const Request request{ApRequest(address, false), value};
  Transfer({&request, 1});
  // Any other CSW value, or a write to another AP, leaves SetCsw to rewrite it on the next memory
  // access.
  if (apsel == 0 && address == kApCsw) csw_set_ = value == kCswWordIncrement;
}

void DapTestHost::SetCsw() {
  // Bank 0 of AP 0 holds CSW, TAR and DRW, which the memory helpers then address without calling
  // Select themselves.
  Select(0, 0);
  if (!csw_set_) WriteAp(0, kApCsw, kCswWordIncrement);
}

uint32_t DapTestHost::Read32(uint32_t address) {
  SetCsw();
  // TAR and DRW go in one DAP_Transfer, so each word costs a single packet.
  const Request requests[] = {{ApRequest(kApTar, false), address}, {ApRequest(kApDrw, true)}};
  return Transfer(requests).at(0);
}

void DapTestHost::Write32(uint32_t address, uint32_t value) {
  SetCsw();
  const Request requests[] = {{ApRequest(kApTar, false), address},
                              {ApRequest(kApDrw, false), value}};
  Transfer(requests);
}

void DapTestHost::WriteMemory(uint32_t address, std::span<const uint8_t> bytes) {
  if (address % 4 != 0 || bytes.size() % 4 != 0) {
    throw ArgumentError("word-aligned address and length expected");
  }
  SetCsw();
  // The DAP_TransferBlock command has a 5-byte header, so a 64-byte packet carries (64 - 5) / 4 =
  // 14 words.
  const size_t words_per_packet = (packet_size_ - 5) / 4;
  size_t done = 0;
  while (done < bytes.size()) {
    const uint32_t at = address + static_cast<uint32_t>(done);
    const Request tar{ApRequest(kApTar, false), at};
    Transfer({&tar, 1});
    // TAR increments only inside its window: the next window needs TAR written again.
    size_t window =
        std::min<size_t>(kAutoIncrementWindow - at % kAutoIncrementWindow, bytes.size() - done);
    while (window > 0) {
      const size_t words = std::min(window / 4, words_per_packet);
      std::vector<uint8_t> command{kTransferBlock, 0x00, static_cast<uint8_t>(words),
                                   static_cast<uint8_t>(words >> 8), ApRequest(kApDrw, false)};
      command.insert(command.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                     bytes.begin() + static_cast<std::ptrdiff_t>(done + words * 4));
      const std::vector<uint8_t> reply = Exchange(command);
      // Reply bytes 1 and 2 are the words done, and bits 2:0 of byte 3 are the acknowledge.
      if (reply.size() < 4 || (reply[1] | reply[2] << 8) != static_cast<int>(words) ||
          (reply[3] & 0x07) != kTransferOk) {
        throw InvalidOperationError("DAP_TransferBlock write failed at " + FormatAddress(at));
      }
      done += words * 4;
      window -= words * 4;
    }
  }
}

std::vector<uint8_t> DapTestHost::ReadMemory(uint32_t address, uint32_t length) {
  if (address % 4 != 0 || length % 4 != 0) {
    throw ArgumentError("word-aligned address and length expected");
  }
  SetCsw();
  // A read command is only 5 bytes, but its reply has a 4-byte header ahead of the data: (64 - 4)
  // / 4 = 15 words.
  const size_t words_per_packet = (packet_size_ - 4) / 4;
  std::vector<uint8_t> bytes;
  bytes.reserve(length);
  while (bytes.size() < length) {
    const uint32_t at = address + static_cast<uint32_t>(bytes.size());
    const Request tar{ApRequest(kApTar, false), at};
    Transfer({&tar, 1});
    size_t window =
        std::min<size_t>(kAutoIncrementWindow - at % kAutoIncrementWindow, length - bytes.size());
    while (window > 0) {
      const size_t words = std::min(window / 4, words_per_packet);
      const std::vector<uint8_t> reply =
          Exchange({kTransferBlock, 0x00, static_cast<uint8_t>(words),
                    static_cast<uint8_t>(words >> 8), ApRequest(kApDrw, true)});
      // The reply must carry all the words asked for, as well as the count and an OK.
      if (reply.size() < 4 + words * 4 || (reply[1] | reply[2] << 8) != static_cast<int>(words) ||
          (reply[3] & 0x07) != kTransferOk) {
        throw InvalidOperationError("DAP_TransferBlock read failed at " + FormatAddress(at));
      }
      bytes.insert(bytes.end(), reply.begin() + 4,
                   reply.begin() + 4 + static_cast<std::ptrdiff_t>(words * 4));
      window -= words * 4;
    }
  }
  return bytes;
}

void DapTestHost::Halt() {
  // DHCSR ignores writes without DBGKEY in its upper half, and C_HALT takes effect only with
  // C_DEBUGEN set; S_HALT is then checked once, without polling.
  Write32(kDhcsr, kDbgKey | kCDebugEn | kCHalt);
  if (!Halted()) throw InvalidOperationError("the core did not halt");
}

// Keeps C_DEBUGEN and clears C_HALT.
void DapTestHost::Resume() { Write32(kDhcsr, kDbgKey | kCDebugEn); }

bool DapTestHost::Halted() { return (Read32(kDhcsr) & kSHalt) != 0; }

// Each register costs one DCRDR write, one DCRSR write with the write bit, and one DHCSR read, all
// in one Transfer. There is exactly one read per register, so status[i] belongs to registers[i].
void DapTestHost::WriteCoreRegisters(std::span<const std::pair<uint8_t, uint32_t>> registers) {
  SetCsw();
  std::vector<Request> requests;
  for (const auto& [regsel, value] : registers) {
    requests.push_back({ApRequest(kApTar, false), kDcrdr});
    requests.push_back({ApRequest(kApDrw, false), value});
    requests.push_back({ApRequest(kApTar, false), kDcrsr});
    requests.push_back({ApRequest(kApDrw, false), kDcrsrWrite | regsel});
    requests.push_back({ApRequest(kApTar, false), kDhcsr});
    requests.push_back({ApRequest(kApDrw, true)});
  }
  const std::vector<uint32_t> status = Transfer(requests);
  for (size_t i = 0; i < status.size(); ++i) {
    if ((status[i] & kSRegRdy) == 0) {
      throw InvalidOperationError("core register " + std::to_string(registers[i].first) +
                                  " not written: S_REGRDY stayed clear");
    }
  }
}

uint32_t DapTestHost::ReadCoreRegister(uint8_t regsel) {
  SetCsw();
  // DCRSR without the write bit asks for a read. DHCSR is then read for S_REGRDY and DCRDR for the
  // value, giving values[0] and values[1].
  const Request requests[] = {
      {ApRequest(kApTar, false), kDcrsr}, {ApRequest(kApDrw, false), regsel},
      {ApRequest(kApTar, false), kDhcsr}, {ApRequest(kApDrw, true)},
      {ApRequest(kApTar, false), kDcrdr}, {ApRequest(kApDrw, true)}};
  const std::vector<uint32_t> values = Transfer(requests);
  if ((values.at(0) & kSRegRdy) == 0) {
    throw InvalidOperationError("core register " + std::to_string(regsel) +
                                " not read: S_REGRDY stayed clear");
  }
  return values.at(1);
}

bool DapTestHost::WaitForHalt(std::chrono::nanoseconds timeout,
                              std::chrono::nanoseconds poll_interval) {
  const Stopwatch watch;
  // Checks for a halt before checking the time, so a core that halted is reported as such even
  // when the timeout has passed; a zero interval polls back to back.
  while (!Halted()) {
    if (watch.Elapsed() > timeout) return false;
    if (poll_interval > std::chrono::nanoseconds::zero()) SleepFor(poll_interval);
  }
  return true;
}

uint32_t DapTestHost::Call(uint32_t entry, std::initializer_list<uint32_t> args,
                           uint32_t static_base, uint32_t stack, uint32_t breakpoint,
                           std::chrono::nanoseconds timeout,
                           std::chrono::nanoseconds poll_interval) {
  // Only r0-r3 carry arguments, and REGSEL numbers them 0-3 in order.
  if (args.size() > 4) throw ArgumentOutOfRangeError("args", "at most four arguments");
  std::vector<std::pair<uint8_t, uint32_t>> registers;
  uint8_t regsel = 0;
  for (uint32_t arg : args) registers.emplace_back(regsel++, arg);
  registers.emplace_back(9, static_base);
  registers.emplace_back(13, stack);
  // LR gets bit 0 set as a Thumb return address, and PC gets it cleared: an entry of 0x20000021
  // runs from 0x20000020.
  registers.emplace_back(14, breakpoint | 1u);
  registers.emplace_back(15, entry & ~1u);
  // REGSEL 16 is xPSR, and only the Thumb bit is set.
  registers.emplace_back(16, 0x01000000);  // xPSR: Thumb
  WriteCoreRegisters(registers);
  Resume();
  if (!WaitForHalt(timeout, poll_interval)) {
    throw InvalidOperationError("routine at " + FormatAddress(entry) + " did not halt");
  }
  // r0 holds the routine's result once it stops at the breakpoint.
  return ReadCoreRegister(0);
}

}  // namespace ostrella::sim
