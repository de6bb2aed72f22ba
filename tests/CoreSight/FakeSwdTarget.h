#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/DapInterface.h"

namespace ostrella::test {

using Bytes = std::vector<uint8_t>;

// A CMSIS-DAP probe with an SWD target behind it, modelled at register level after ADIv5 and
// ARMv7-M: a DP with CTRL/STAT, SELECT and sticky errors; MEM-APs whose CSW, TAR and DRW reach
// a word memory with byte lanes and a TAR that increments only within its 1 KiB page; and the
// core's debug registers. Every packet written is recorded, and every register transfer is
// recorded in a readable form ("W DP8 000000F0", "R AP0 FC", "W AP0 C 12345678"), so tests can
// check traffic byte by byte or access by access. Each exchange advances the test clock.
class FakeSwdTarget final : public DapInterface {
 public:
  // One access port. Registers that are not listed read as 0.
  struct Ap {
    uint32_t idr = 0x24770011;  // AHB-AP, variant 1
    uint32_t cfg = 0;
    uint32_t base = 0xE00FF003;
    uint32_t csw = 0x03000040;  // HPROT 3, DeviceEn, 8-bit size
    // CSW bits the port lets a write change.
    uint32_t csw_writable = 0x4F800037;
    // Sizes the port implements (bits); the Size field keeps its old value otherwise.
    std::set<int> sizes{8, 16, 32};
    uint32_t tar = 0;
    // TAR increments only within a page of this size.
    uint32_t page = 1024;
    bool mem_ap = true;
  };

  // What a transfer sees; an override may answer it with another ACK.
  struct Access {
    bool ap;
    bool read;
    uint32_t address;  // DP: A[3:2]; AP: APSEL << 24 | bank | A[3:2]
    uint32_t value;    // written value
  };

  FakeSwdTarget();

  // DapInterface.
  int32_t Vid() const override { return 0xC251; }
  int32_t Pid() const override { return 0xF001; }
  std::string VendorName() const override { return "Fake"; }
  std::string ProductName() const override { return "Fake CMSIS-DAP"; }
  void Open() override {}
  void Close() override {}
  std::vector<uint8_t> Read() override;
  void Write(const std::vector<uint8_t>& packet) override;
  // Every reply of this target answers its own command: there is no earlier reply to owe.
  void MarkOutOfStep(std::exception_ptr) override {}

  // Probe identity.
  int32_t probe_packet_size = 64;

  // Debug port.
  uint32_t dpidr = 0x2BA01477;
  bool power_acks = true;
  uint32_t ctrl_stat = 0;
  uint32_t select = 0;
  bool sticky_error = false;

  std::map<uint32_t, Ap> aps;

  // Memory behind every MEM-AP, by word address. Missing words read as 0.
  std::map<uint32_t, uint32_t> memory;
  // Word addresses whose access is a bus error (ACK FAULT, sticky error set).
  std::set<uint32_t> faulting_words;
  // Memory-mapped registers of the test: consulted before `memory`.
  std::function<std::optional<uint32_t>(uint32_t address)> on_read;
  std::function<bool(uint32_t address, uint32_t value, int size)> on_write;

  // Returns the ACK for a transfer (1 = OK); none leaves the model to decide.
  std::function<std::optional<uint8_t>(const Access&)> ack_override;
  // Sets ack_override to answer `ack` to the first access that `matches`, and leave every
  // other access to the model.
  void AnswerOnce(uint8_t ack, std::function<bool(const Access&)> matches);

  const std::vector<Bytes>& Packets() const { return packets_; }
  const std::vector<std::string>& Accesses() const { return accesses_; }
  // Register transfers only (DAP_Transfer and DAP_TransferBlock packets).
  std::vector<Bytes> TransferPackets() const;
  void ClearLog();

  uint32_t Word(uint32_t address) const;
  void SetWord(uint32_t address, uint32_t value) { memory[address & ~3u] = value; }

 private:
  Bytes Answer(const Bytes& request);
  Bytes AnswerInfo(uint8_t id) const;
  Bytes AnswerTransfer(const Bytes& request, bool block);
  // The ACK and, for a read, the value.
  uint8_t Transfer(const Access& access, uint32_t& read_value);
  uint8_t DpAccess(const Access& access, uint32_t& read_value);
  uint8_t ApAccess(const Access& access, uint32_t& read_value);
  uint8_t DrwAccess(Ap& ap, bool read, uint32_t value, uint32_t& read_value);

  std::vector<Bytes> packets_;
  std::deque<Bytes> replies_;
  std::vector<std::string> accesses_;
};

// Readable form of a byte string: upper-case hexadecimal pairs separated by blanks.
std::string HexBytes(const Bytes& bytes);

}  // namespace ostrella::test
