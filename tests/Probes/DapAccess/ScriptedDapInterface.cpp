/*
 * Scripted CMSIS-DAP transport and a responder that answers configuration commands. Write records
 * each packet and queues it as unanswered; Read pops the oldest unanswered request and answers it
 * from queued replies first, then from the responder, else throws. MarkOutOfStep makes every
 * exchange rethrow until the next Open.
 */
#include "tests/Probes/DapAccess/ScriptedDapInterface.h"

#include <stdexcept>

namespace ostrella::test {

std::string ScriptedDapInterface::VendorName() const {
  if (options_.vendor_name_fails) throw std::runtime_error("device gone");
  return "Scripted";
}

// Reopening clears the out-of-step failure, so exchanges work again.
void ScriptedDapInterface::Open() {
  ++open_count_;
  open_ = true;
  out_of_step_ = nullptr;
}

void ScriptedDapInterface::Close() {
  ++close_count_;
  open_ = false;
}

void ScriptedDapInterface::Write(const std::vector<uint8_t>& packet) {
  if (out_of_step_) std::rethrow_exception(out_of_step_);
  // FailWritesAfter(2): two writes are recorded, the third throws and is not recorded.
  if (writes_before_failure_) {
    if (*writes_before_failure_ == 0) throw std::runtime_error("scripted write failure");
    --*writes_before_failure_;
  }
  written_.push_back(packet);
  unanswered_.push_back(packet);
}

std::vector<uint8_t> ScriptedDapInterface::Read() {
  if (out_of_step_) std::rethrow_exception(out_of_step_);
  Bytes reply;
  const std::optional<Bytes> request =
      unanswered_.empty() ? std::nullopt : std::optional<Bytes>(unanswered_.front());
  // The request is dropped even when a queued reply answers it, so later requests stay paired with
  // their own answers.
  if (!unanswered_.empty()) unanswered_.pop_front();
  if (!replies_.empty()) {
    reply = std::move(replies_.front());
    replies_.pop_front();
  } else if (responder_ && request) {
    reply = responder_(*request);
  } else {
    throw std::runtime_error("no scripted reply");
  }
  if (options_.pad_replies && reply.size() < static_cast<size_t>(PacketSize())) {
    reply.resize(static_cast<size_t>(PacketSize()), 0);
  }
  return reply;
}

ProbeResponder& ProbeResponder::InfoText(uint8_t id, const std::string& text) {
  // The length byte counts the trailing zero: "2.1.0" gives 6, then the five characters, then 0.
  Bytes answer{static_cast<uint8_t>(text.size() + 1)};
  answer.insert(answer.end(), text.begin(), text.end());
  answer.push_back(0);
  return Info(id, answer);
}

ProbeResponder& ProbeResponder::InfoNumber(uint8_t id, uint32_t value, int length) {
  Bytes answer{static_cast<uint8_t>(length)};
  // Little-endian: InfoNumber(id, 64, 2) gives {2, 0x40, 0x00}.
  for (int i = 0; i < length; ++i) answer.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return Info(id, answer);
}

ProbeResponder ProbeResponder::Typical() {
  ProbeResponder responder;
  responder.InfoNumber(0xFE, 1, 1)
      .InfoText(0x04, "2.1.0")
      .InfoText(0x09, "0254")
      .InfoNumber(0xFF, 64, 2)
      .InfoNumber(0xF0, 0x01, 1);
  return responder;
}

Bytes ProbeResponder::operator()(const Bytes& request) const {
  if (request.empty()) throw std::runtime_error("empty request");
  switch (request[0]) {
    case 0x00: {
      // info_requests_ lives in a shared_ptr so copies of the responder, such as one stored in a
      // std::function, add to the same count.
      ++*info_requests_;
      const auto found = info_.find(request.at(1));
      Bytes reply{0x00};
      if (found == info_.end()) {
        // An unknown id answers with length 0.
        reply.push_back(0);
      } else {
        reply.insert(reply.end(), found->second.begin(), found->second.end());
      }
      return reply;
    }
    case 0x02:
      return {0x02, request.at(1)};
    case 0x04:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x15:
    case 0x17:
    case 0x18:
      // Each of these commands is answered with its own byte followed by 0x00.
      return {request[0], 0x00};
    default:
      throw std::runtime_error("unexpected request in a configuration exchange");
  }
}

}  // namespace ostrella::test
