#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/DapInterface.h"

namespace ostrella::test {

using Bytes = std::vector<uint8_t>;

// A transport that records every packet written and answers from a script: queued replies
// first, then the responder, if any. A read with nothing to answer fails the exchange instead
// of blocking, so a test never hangs on a missing reply.
class ScriptedDapInterface final : public DapInterface {
 public:
  struct Options {
    bool bulk = false;
    int32_t vid = 0xC251;
    int32_t pid = 0xF001;
    // A HID transport hands back whole reports: pad each reply to the packet size.
    bool pad_replies = false;
    // Reading the vendor name fails, as for a device unplugged while it is listed.
    bool vendor_name_fails = false;
  };

  ScriptedDapInterface() = default;
  explicit ScriptedDapInterface(Options options) : options_(options) {}

  bool IsBulk() const override { return options_.bulk; }
  int32_t Vid() const override { return options_.vid; }
  int32_t Pid() const override { return options_.pid; }
  std::string VendorName() const override;
  std::string ProductName() const override { return "Scripted CMSIS-DAP"; }
  void Open() override;
  void Close() override;
  std::vector<uint8_t> Read() override;
  void Write(const std::vector<uint8_t>& packet) override;
  // Refuses every exchange with `failure` until the next Open, as the USB transports do.
  void MarkOutOfStep(std::exception_ptr failure) override { out_of_step_ = std::move(failure); }

  void QueueReply(Bytes reply) { replies_.push_back(std::move(reply)); }
  // Answers every request for which no reply is queued.
  void SetResponder(std::function<Bytes(const Bytes& request)> responder) {
    responder_ = std::move(responder);
  }
  // The next `count` writes succeed, then writes fail.
  void FailWritesAfter(int count) { writes_before_failure_ = count; }

  const std::vector<Bytes>& Written() const { return written_; }
  void ClearWritten() { written_.clear(); }
  size_t QueuedReplies() const { return replies_.size(); }
  int OpenCount() const { return open_count_; }
  int CloseCount() const { return close_count_; }
  bool IsOpen() const { return open_; }
  bool IsOutOfStep() const { return out_of_step_ != nullptr; }

 private:
  Options options_;
  std::vector<Bytes> written_;
  std::deque<Bytes> replies_;
  std::deque<Bytes> unanswered_;
  std::function<Bytes(const Bytes&)> responder_;
  std::optional<int> writes_before_failure_;
  int open_count_ = 0;
  int close_count_ = 0;
  bool open_ = false;
  std::exception_ptr out_of_step_;
};

// Answers the probe's configuration commands with success and DAP_Info from a table of
// identifier to answer bytes (the length byte and the data). Requests it does not know get
// no answer, which fails the read.
class ProbeResponder {
 public:
  ProbeResponder& Info(uint8_t id, Bytes answer) {
    info_[id] = std::move(answer);
    return *this;
  }
  ProbeResponder& InfoText(uint8_t id, const std::string& text);
  ProbeResponder& InfoNumber(uint8_t id, uint32_t value, int length);
  // A probe with packet count 1, packet size 64, protocol "2.1.0", firmware "0254", no SWO.
  static ProbeResponder Typical();

  Bytes operator()(const Bytes& request) const;
  int InfoRequests() const { return *info_requests_; }

 private:
  std::map<uint8_t, Bytes> info_;
  std::shared_ptr<int> info_requests_ = std::make_shared<int>(0);
};

}  // namespace ostrella::test
