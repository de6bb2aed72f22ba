#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/HidBackend.h"
#include "tests/sim/PacketEndpoint.h"

namespace ostrella::sim {

// One HID interface as the fake hidapi shows it, with its failure switches and what happened
// to it. Reports travel as hidapi's calls move them: a write's first byte is the report ID and
// is not passed on; a reply is zero-filled to the input report size and cut to the buffer.
//
// Input reports reach the handles as in the worst case a host can present, not as any one driver is
// known to pass them on: a reply that the probe held back reaches the next handle opened, so only
// the transport's own drain keeps it from answering that handle's first command. A real host may
// instead drop input reports for a while after an open, and the drain then finds nothing. The
// interrupt IN endpoint is polled only while some handle of the device is open, and each report
// polled is queued on every handle open at that moment. What is queued on a handle that closes is
// gone with it; what the probe still holds (a reply not yet there when the last handle closed)
// stays in the probe and comes to the next handle opened. The first poll is part of the open, so
// such a reply is already waiting when the open returns; when a reply reaches the host is the
// probe's to say (PacketEndpoint::TakeArrived).
struct FakeHidDevice {
  HidDeviceInfo info;
  size_t report_size = 64;
  // The probe behind the interface; none: writes vanish and reads time out.
  std::shared_ptr<PacketEndpoint> endpoint;

  // Every open fails with `open_error` (a node the user may not open).
  bool unopenable = false;
  std::string open_error = "Permission denied";
  // The next this many opens fail with `open_error`.
  int failing_opens = 0;
  // hid_get_device_info gives nothing.
  bool info_fails = false;
  // Consumed one per read or write before the endpoint is asked: Timeout makes a read give
  // no report (after the time-out passed on the virtual clock), Disconnected and IoError make
  // the call fail.
  std::deque<LinkResult> read_faults;
  std::deque<LinkResult> write_faults;
  // Unplugged: gone from the enumeration; opens and open handles fail.
  bool unplugged = false;

  int opens = 0;
  int open_handles = 0;
  // The reports polled and not yet read, one queue per open handle.
  std::list<std::deque<std::vector<uint8_t>>> input_queues;
  // Every buffer handed to hid_write, report ID included.
  std::vector<std::vector<uint8_t>> writes;
  // The time-out of every read, in milliseconds.
  std::vector<int> read_timeouts;
};

// A CMSIS-DAP v1 probe's HID interface: product "Fake CMSIS-DAP" by "Fake Probes", 64-byte
// reports, wired to `endpoint`.
FakeHidDevice CmsisDapV1Device(std::string path, uint16_t vid, uint16_t pid,
                               std::shared_ptr<PacketEndpoint> endpoint);

// hidapi with a table of devices instead of the system's. Not thread-safe: set it up before
// the code under test runs.
class FakeHidBackend final : public HidBackend {
 public:
  // The device stays at the returned address as long as the backend lives.
  FakeHidDevice& AddDevice(FakeHidDevice device);
  FakeHidDevice& Device(const std::string& path);
  void Unplug(const std::string& path);

  std::vector<HidDeviceInfo> Enumerate() override;
  std::unique_ptr<HidDevice> OpenPath(const std::string& path, std::string& error) override;

  // While held, every open waits in real time until the hold is let go, on whatever thread
  // opens: an operation started meanwhile stays at its start, still running while a test looks
  // at what runs it.
  void HoldOpens(bool held);

 private:
  std::list<FakeHidDevice> devices_;
  std::mutex hold_mutex_;
  std::condition_variable hold_ended_;
  bool opens_held_ = false;
};

}  // namespace ostrella::sim
