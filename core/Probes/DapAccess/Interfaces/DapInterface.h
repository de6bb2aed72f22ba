#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace ostrella {

// Moves whole CMSIS-DAP packets over USB: one command packet out, one response packet in.
// The probe object owns one, opens and closes it, and sets PacketSize and PacketCount from
// the probe's DAP_Info answers after Open; until then packets are 64 bytes.
class DapInterface {
 public:
  virtual ~DapInterface() = default;

  virtual bool IsBulk() const { return false; }
  virtual int32_t Vid() const = 0;
  virtual int32_t Pid() const = 0;
  virtual std::string VendorName() const = 0;
  virtual std::string ProductName() const = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual std::vector<uint8_t> Read() = 0;
  virtual void Write(const std::vector<uint8_t>& packet) = 0;
  // The reply just read answers another command than the one sent: the probe is a reply ahead
  // or behind, and no later reply can be trusted to answer its own command. Every Read and
  // Write raises `failure` until the next Open, which first takes off the reply still owed.
  virtual void MarkOutOfStep(std::exception_ptr failure) = 0;

  int32_t PacketSize() const { return packet_size_; }
  void SetPacketSize(int32_t size) { packet_size_ = size; }
  int32_t PacketCount() const { return packet_count_; }
  void SetPacketCount(int32_t count) { packet_count_ = count; }

 private:
  int32_t packet_size_ = 64;
  int32_t packet_count_ = 1;
};

}  // namespace ostrella
