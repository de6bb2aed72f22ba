#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "core/Probes/DapAccess/Interfaces/DapInterface.h"
#include "tests/common/VirtualClock.h"
#include "tests/sim/PacketEndpoint.h"

namespace ostrella::sim {

// A DapInterface straight onto a packet endpoint, for tests that leave out the USB layer. The
// HID flavour sends every packet as a full report of PacketSize bytes; the bulk flavour sends
// exact lengths. A failed exchange raises an error; a read that gets no reply waits out its
// time-out on the virtual clock first. Out of step, it refuses as the USB transports do, and
// its next open takes the reply still owed off the endpoint.
class SimDapInterface final : public DapInterface {
 public:
  SimDapInterface(sim::PacketEndpoint& endpoint, bool bulk, int32_t vid, int32_t pid,
                  std::string vendor, std::string product, VirtualClock& clock = TestClock(),
                  std::chrono::nanoseconds read_timeout = std::chrono::seconds(5));

  bool IsBulk() const override { return bulk_; }
  int32_t Vid() const override { return vid_; }
  int32_t Pid() const override { return pid_; }
  std::string VendorName() const override { return vendor_; }
  std::string ProductName() const override { return product_; }
  void Open() override;
  void Close() override { open_ = false; }
  std::vector<uint8_t> Read() override;
  void Write(const std::vector<uint8_t>& packet) override;
  void MarkOutOfStep(std::exception_ptr failure) override { out_of_step_ = std::move(failure); }

 private:
  void ThrowFor(LinkResult result, const char* what);

  sim::PacketEndpoint& endpoint_;
  bool bulk_;
  int32_t vid_;
  int32_t pid_;
  std::string vendor_;
  std::string product_;
  VirtualClock& clock_;
  std::chrono::nanoseconds read_timeout_;
  bool open_ = false;
  std::exception_ptr out_of_step_;
  std::vector<uint8_t> buffer_;
};

}  // namespace ostrella::sim
