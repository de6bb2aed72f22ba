#pragma once

#include <atomic>
#include <chrono>

#include "core/Utils/Clock.h"

namespace ostrella {

// Time that moves only when someone advances it: sleeping advances it by the sleep, and the
// simulator advances it by the modelled cost of each exchange. Safe from any thread.
class VirtualClock final : public Clock {
 public:
  // Wall time starts at a fixed moment so that time stamps are reproducible.
  explicit VirtualClock(
      std::chrono::system_clock::time_point wall_origin =
          std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));

  TimePoint Now() override;
  std::chrono::system_clock::time_point WallNow() override;
  void Sleep(Duration duration) override;

  void Advance(Duration duration);
  Duration Elapsed() const;

 private:
  const std::chrono::system_clock::time_point wall_origin_;
  std::atomic<int64_t> elapsed_ns_{0};
};

// The process's virtual clock: the test main installs it before any test runs, and the
// simulator advances it.
VirtualClock& TestClock();

}  // namespace ostrella
