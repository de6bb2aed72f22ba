#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tests/sim/SwdWire.h"

namespace ostrella::sim {

// The probe's firmware: executes one CMSIS-DAP command packet against an SWD wire and builds
// the reply as the reference firmware does, and tells how long the wire was busy.
class DapProcessor {
 public:
  struct Config {
    uint16_t packet_size = 64;
    uint8_t packet_count = 4;
    std::string vendor = "Ostrella";
    std::string product = "Ostrella Simulated CMSIS-DAP";
    std::string serial = "OSTSIM0001";
    std::string protocol_version = "2.1.1";
    std::string firmware_version = "1.0.0";
    std::string target_vendor;
    std::string target_name;
    std::string board_vendor;
    std::string board_name;
    // DAP_Info capabilities: Info0 (here SWD and atomic commands) and Info1, which a probe
    // of protocol 2.1 or later sends as a second byte.
    uint8_t capabilities = 0x11;
    uint8_t capabilities2 = 0x00;
    // Raw DAP_Info answers after the command byte (length byte and data), replacing the
    // standard answer for that id: {0x00} makes an item absent; anything else makes it malformed.
    std::map<uint8_t, std::vector<uint8_t>> info_overrides;
    // DAP_ResetTarget pulses nRESET (a device-specific sequence); the reference answers 0.
    bool reset_target_implemented = false;
    uint32_t swo_buffer_size = 4096;
    uint32_t default_clock_hz = 1'000'000;
  };

  // nRESET as the probe drives it.
  struct ResetLine {
    std::function<void(bool asserted)> set;
    std::function<bool()> asserted;
  };
  // Told, before each step on the wire, how far into the packet the probe is, so that the
  // target gets there too: what a command sees follows the time spent before it.
  using Timeline = std::function<void(std::chrono::nanoseconds since_packet_start)>;

  DapProcessor(Config config, SwdWire& wire, ResetLine reset_line, Timeline timeline = {});

  // Executes one command packet (DAP_QueueCommands as DAP_ExecuteCommands: the caller holds it
  // back until a packet of another command comes). False: the command takes no reply
  // (DAP_TransferAbort).
  bool Execute(std::span<const uint8_t> command, std::vector<uint8_t>& reply);
  // How long the last Execute kept the wire and the probe busy.
  std::chrono::nanoseconds LastDuration() const { return last_duration_; }

  const Config& Settings() const { return config_; }
  Config& MutableSettings() { return config_; }
  uint32_t ClockHz() const { return clock_hz_; }
  bool Connected() const { return port_ != 0; }
  uint64_t Transfers() const { return transfers_; }

 private:
  class Request;
  // One DAP_Transfer request or DAP_TransferBlock word, as the packet carries it.
  struct TransferItem {
    uint8_t request;
    uint32_t value;
  };

  void ExecuteCommands(std::span<const uint8_t> packet, std::vector<uint8_t>& reply);
  // Returns how many bytes of `command` the command took, its command byte included.
  size_t ExecuteOne(std::span<const uint8_t> command, std::vector<uint8_t>& reply);
  void Info(Request& in, std::vector<uint8_t>& out);
  void Connect(Request& in, std::vector<uint8_t>& out);
  void Transfer(Request& in, std::vector<uint8_t>& out);
  void TransferBlock(Request& in, std::vector<uint8_t>& out);
  void SwjPins(Request& in, std::vector<uint8_t>& out);
  void SwdSequence(Request& in, std::vector<uint8_t>& out);
  void JtagSequence(Request& in, std::vector<uint8_t>& out);
  bool SwoCommand(uint8_t id, Request& in, std::vector<uint8_t>& out);

  // What a transfer answered with WAIT does next.
  enum class OnWait {
    Retry,   // again, up to the WAIT retries of DAP_TransferConfigure
    GiveUp,  // nothing: the WAIT is the transfer's answer
  };
  // One SWD transfer; the protocol error flag (bit 3) joins the acknowledge as the firmware
  // reports it.
  uint8_t WireTransfer(uint8_t request_bits, uint32_t* data, OnWait on_wait = OnWait::Retry);
  // Clocks out a line sequence (LSB first) on SWDIO/TMS.
  void LineSequence(const uint8_t* bits, unsigned count);
  void Bits(uint64_t count) { bits_ += count; }
  std::chrono::nanoseconds Elapsed() const;
  void Sync();
  // The SWJ pins as DAP_SWJ_Pins reads them back.
  uint8_t PinLevels() const;
  void DriveReset(bool low);

  Config config_;
  SwdWire& wire_;
  ResetLine reset_line_;
  Timeline timeline_;
  uint32_t clock_hz_;
  uint8_t port_ = 0;
  uint8_t idle_cycles_ = 0;
  uint16_t wait_retry_ = 100;
  uint16_t match_retry_ = 0;
  uint32_t match_mask_ = 0;
  uint8_t turnaround_ = 1;
  bool data_phase_ = false;
  // Output levels of the pins the probe drives; TDO is an input, nRESET is read off the line.
  bool swclk_ = true;
  bool swdio_ = true;
  bool tdi_ = true;
  bool ntrst_ = true;
  bool driving_reset_low_ = false;
  bool swo_capture_ = false;
  uint64_t transfers_ = 0;
  // Time into the packet: bits at the present clock, time at earlier clocks, other waits.
  uint64_t bits_ = 0;
  std::chrono::nanoseconds earlier_clocks_{0};
  std::chrono::nanoseconds extra_{0};
  std::chrono::nanoseconds last_duration_{0};
  std::vector<TransferItem> items_;
};

}  // namespace ostrella::sim
