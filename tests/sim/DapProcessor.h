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
    uint8_t capabilities = 0x01;  // SWD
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

  DapProcessor(Config config, SwdWire& wire, ResetLine reset_line);

  // Executes one command packet. False: the command takes no reply (DAP_TransferAbort).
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

  size_t ExecuteOne(std::span<const uint8_t> command, std::vector<uint8_t>& reply);
  void Info(Request& in, std::vector<uint8_t>& out);
  void Transfer(Request& in, std::vector<uint8_t>& out);
  void TransferBlock(Request& in, std::vector<uint8_t>& out);
  void SwjPins(Request& in, std::vector<uint8_t>& out);
  void SwdSequence(Request& in, std::vector<uint8_t>& out);
  void JtagSequence(Request& in, std::vector<uint8_t>& out);
  bool SwoCommand(uint8_t id, Request& in, std::vector<uint8_t>& out);

  // One SWD transfer with the WAIT retries of DAP_TransferConfigure; the protocol error flag
  // (bit 3) joins the acknowledge as the firmware reports it.
  uint8_t WireTransfer(uint8_t request_bits, uint32_t* data);
  void Bits(uint64_t count) { bits_ += count; }

  Config config_;
  SwdWire& wire_;
  ResetLine reset_line_;
  uint32_t clock_hz_;
  uint8_t port_ = 0;
  uint8_t idle_cycles_ = 0;
  uint16_t wait_retry_ = 100;
  uint16_t match_retry_ = 0;
  uint32_t match_mask_ = 0xFFFFFFFF;
  uint8_t turnaround_ = 1;
  bool data_phase_ = false;
  uint8_t pins_ = 0xAF;
  bool swo_capture_ = false;
  uint64_t transfers_ = 0;
  uint64_t bits_ = 0;
  std::chrono::nanoseconds extra_{0};
  std::chrono::nanoseconds last_duration_{0};
};

}  // namespace ostrella::sim
