#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/CapturingConsole.h"
#include "tests/sim/PacketEndpoint.h"

namespace ostrella::test {

// A probe stand-in: records every packet written and answers reads from a queue of replies
// (a read with nothing queued times out). With `echo`, each packet written is queued as its
// own reply; with `polled`, a host that polls the link (a HID driver) finds every queued reply
// there already.
class ScriptedEndpoint final : public sim::PacketEndpoint {
 public:
  sim::LinkResult Write(std::span<const uint8_t> packet) override {
    written.emplace_back(packet.begin(), packet.end());
    if (echo) replies.emplace_back(packet.begin(), packet.end());
    return sim::LinkResult::Ok;
  }

  sim::LinkResult Read(std::vector<uint8_t>& reply) override {
    if (replies.empty()) return sim::LinkResult::Timeout;
    reply = std::move(replies.front());
    replies.pop_front();
    return sim::LinkResult::Ok;
  }

  sim::LinkResult TakeArrived(std::vector<uint8_t>& reply) override {
    if (!polled) return sim::LinkResult::Timeout;
    return Read(reply);
  }

  bool echo = false;
  bool polled = false;
  std::vector<std::vector<uint8_t>> written;
  std::deque<std::vector<uint8_t>> replies;
};

// The captured log lines without their time stamps: "DEBUG [WinUSB.Static] 找到 1 个USB设备".
inline std::vector<std::string> Entries(const CapturingConsole& console) {
  constexpr size_t kStampLength = 24;  // "yyyy-MM-dd HH:mm:ss.fff "
  std::vector<std::string> entries;
  for (const auto& line : console.Texts()) {
    entries.push_back(line.size() > kStampLength ? line.substr(kStampLength) : line);
  }
  return entries;
}

// The exception of kind E that `action` raises, for a closer look at its text and cause; none
// (and a test failure) when it raises nothing or something else.
template <typename E, typename F>
std::optional<E> CatchAs(F&& action) {
  try {
    action();
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no exception";
  return std::nullopt;
}

}  // namespace ostrella::test
