#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/HidBackend.h"
#include "core/Probes/DapAccess/Interfaces/LateReply.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {

// A failed hidapi call; the message is hid_error's text.
class HidError : public Exception {
 public:
  explicit HidError(std::string message) : Exception("HidException", std::move(message), nullptr) {}
};

// One HID device by its path, opened and closed on demand. Destroying it closes the device.
// (The HID transport's own device handle; the name says no more than that.)
class MyDevice {
 public:
  // How long a read waits for a report. A probe that never answers fails the exchange after
  // this time instead of blocking the operation forever.
  static constexpr int kReadTimeoutMs = 5000;

  explicit MyDevice(std::string path);

  const std::string& Path() const { return path_; }
  bool IsOpen() const { return device_ != nullptr; }

  // Opens the device by its path, closing it first when it is open. When the device owes a
  // reply (a read timed out or a reply answered another command, on this object or another),
  // that reply is awaited and dropped; then every input report already waiting is dropped,
  // before the open returns.
  void OpenPath();
  void Close();
  // One report of at most `length` bytes. Empty when the device was never opened. A read that
  // times out raises ReplyTimeoutError, and so does every read and write after it until the
  // next OpenPath.
  std::vector<uint8_t> Read(int32_t length);
  // Writes the whole buffer (report ID first). 0 when the device was never opened.
  int32_t Write(const std::vector<uint8_t>& bytes);
  // The report just read answers another command: see DapInterface::MarkOutOfStep.
  void MarkOutOfStep(std::exception_ptr failure) { late_reply_.MarkOutOfStep(std::move(failure)); }

 private:
  // More reports than a probe buffers replies for. A device that keeps sending reports would
  // otherwise hold up the open for ever; what is left is found out by the first command.
  static constexpr int kMaxStaleReports = 64;

  // Before the first open the device reads and writes nothing; after a close it refuses.
  HidDevice& OpenDevice();

  std::string path_;
  std::unique_ptr<HidDevice> device_;
  bool opened_before_ = false;
  LateReply late_reply_;
};

}  // namespace ostrella
