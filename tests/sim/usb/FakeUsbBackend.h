#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/UsbBackend.h"
#include "tests/sim/PacketEndpoint.h"

namespace ostrella::sim {

// One USB device as the fake libusb shows it, with its failure switches and what happened to
// it. Bulk transfers move exact lengths: a write hands the endpoint exactly the bytes given, a
// read returns exactly the reply (a reply longer than the buffer is an overflow).
struct FakeUsbDevice {
  UsbDeviceInfo info;
  // Descriptors as a listing reads them: interface strings are given by index only.
  std::vector<UsbConfigDescriptor> configurations;
  // String descriptors by index.
  std::map<uint8_t, std::string> strings;
  // The probe behind `out_endpoint` and `in_endpoint`; none: writes vanish, reads time out.
  std::shared_ptr<PacketEndpoint> endpoint;
  uint8_t out_endpoint = 0x01;
  uint8_t in_endpoint = 0x81;

  // Failure switches: each stands until cleared.
  std::optional<UsbResult> open_error;
  std::optional<UsbResult> claim_error;
  std::optional<UsbResult> release_error;
  std::optional<UsbResult> clear_halt_error;
  bool descriptors_fail = false;
  // Consumed one per transfer before the endpoint is asked (a Timeout lets its time-out pass
  // on the virtual clock first).
  std::deque<UsbTransferResult> write_faults;
  std::deque<UsbTransferResult> read_faults;
  // Unplugged: gone from the listing; opens and open handles fail with NoDevice.
  bool unplugged = false;

  int opens = 0;
  int open_handles = 0;
  std::set<uint8_t> claimed;
  int claims = 0;
  int releases = 0;
  int clear_halts = 0;
  // Interfaces still claimed when their handle was closed.
  int closed_with_claims = 0;
  // Every bulk write (endpoint, bytes) and every bulk read (endpoint, buffer size, time-out).
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes;
  struct ReadCall {
    uint8_t endpoint;
    size_t buffer_size;
    unsigned timeout_ms;
  };
  std::vector<ReadCall> reads;
};

// A CMSIS-DAP v2 probe's device: one vendor-specific interface named "CMSIS-DAP v2 Interface"
// with bulk OUT 0x01 and bulk IN 0x81 (and bulk IN 0x82 for SWO when asked), all of
// `max_packet_size` bytes, wired to `endpoint`.
FakeUsbDevice CmsisDapV2Device(std::string path, uint16_t vid, uint16_t pid,
                               std::shared_ptr<PacketEndpoint> endpoint,
                               uint16_t max_packet_size = 64, bool with_swo = false);

// libusb with a table of devices instead of the system's. Not thread-safe: set it up before
// the code under test runs. It must outlive every device and handle it gave out.
class FakeUsbBackend final : public UsbBackend {
 public:
  FakeUsbDevice& AddDevice(FakeUsbDevice device);
  FakeUsbDevice& Device(const std::string& path);
  void Unplug(const std::string& path);

  // The listing itself fails with this result.
  std::optional<UsbResult> list_error;

  std::vector<std::unique_ptr<UsbDevice>> ListDevices() override;

 private:
  std::list<FakeUsbDevice> devices_;
};

}  // namespace ostrella::sim
