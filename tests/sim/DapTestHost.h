#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "tests/sim/PacketEndpoint.h"

namespace ostrella::sim {

class SimulatedProbe;

// A small debugger host for the simulator's own end-to-end tests and benchmarks, written from
// the CMSIS-DAP command reference, ADIv5 and ARMv7-M: command packets only, as a host sends
// them, one packet in flight. It reaches memory through the MEM-AP at APSEL 0 with word
// accesses. Every failure (a link error, a reply for another command, an acknowledge other
// than OK) throws InvalidOperationError naming it.
class DapTestHost {
 public:
  // One DAP_Transfer request: the request byte (APnDP, RnW, A[3:2]) and, for a write, its data.
  struct Request {
    uint8_t request;
    uint32_t value = 0;
  };

  // `pad`: every packet goes out as a whole packet of `packet_size` bytes (a HID report).
  DapTestHost(PacketEndpoint& probe, size_t packet_size, bool pad);
  explicit DapTestHost(SimulatedProbe& probe);

  // One command packet and its reply; the reply must echo the command byte.
  std::vector<uint8_t> Exchange(std::span<const uint8_t> command);
  std::vector<uint8_t> Exchange(std::initializer_list<uint8_t> command) {
    return Exchange(std::span<const uint8_t>(command.begin(), command.size()));
  }

  // DAP_Connect in SWD mode, the SWD clock, the JTAG-to-SWD switch between two line resets,
  // DPIDR, sticky flags cleared and the debug and system domains powered up. Returns DPIDR.
  uint32_t Connect(uint32_t clock_hz = 8'000'000);

  // DAP_Transfer requests, split into as many packets as they need; the values read, in order.
  std::vector<uint32_t> Transfer(std::span<const Request> requests);

  uint32_t ReadDp(uint8_t address);
  void WriteDp(uint8_t address, uint32_t value);
  uint32_t ReadAp(uint8_t apsel, uint8_t address);
  void WriteAp(uint8_t apsel, uint8_t address, uint32_t value);

  uint32_t Read32(uint32_t address);
  void Write32(uint32_t address, uint32_t value);
  // Word-aligned address and length; DAP_TransferBlock inside each 1 KiB auto-increment window.
  void WriteMemory(uint32_t address, std::span<const uint8_t> bytes);
  std::vector<uint8_t> ReadMemory(uint32_t address, uint32_t length);

  // The core's debug registers.
  void Halt();
  void Resume();
  bool Halted();
  // Registers by DCRSR REGSEL, each transfer confirmed by S_REGRDY.
  void WriteCoreRegisters(std::span<const std::pair<uint8_t, uint32_t>> registers);
  uint32_t ReadCoreRegister(uint8_t regsel);
  // Polls DHCSR until the core halts, sleeping `poll_interval` between polls; false when
  // `timeout` of virtual time passed first.
  bool WaitForHalt(std::chrono::nanoseconds timeout,
                   std::chrono::nanoseconds poll_interval = std::chrono::nanoseconds::zero());

  // Calls a routine as a debugger calls a flash algorithm: arguments in r0-r3, the static
  // base in r9, the stack pointer, LR at a BKPT; runs it to its breakpoint and returns r0.
  // Throws when it does not halt within `timeout`.
  uint32_t Call(uint32_t entry, std::initializer_list<uint32_t> args, uint32_t static_base,
                uint32_t stack, uint32_t breakpoint,
                std::chrono::nanoseconds timeout = std::chrono::seconds(5),
                std::chrono::nanoseconds poll_interval = std::chrono::nanoseconds::zero());

  uint64_t PacketsExchanged() const { return packets_; }

 private:
  void Select(uint8_t apsel, uint8_t bank);
  void SetCsw();

  PacketEndpoint& probe_;
  size_t packet_size_;
  bool pad_;
  uint32_t select_ = 0xFFFFFFFF;  // unknown until first written
  bool csw_set_ = false;
  uint64_t packets_ = 0;
  std::vector<uint8_t> packet_;
};

}  // namespace ostrella::sim
