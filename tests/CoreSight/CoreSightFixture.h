#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreSight/DebugPort.h"
#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "tests/CoreSight/FakeSwdTarget.h"
#include "tests/common/CapturingConsole.h"

namespace ostrella::test {

// A probe over a FakeSwdTarget, with every log line captured. Bring() opens the probe and
// brings the debug port up as a chip operation does; the traffic log then starts empty.
class CoreSightFixture : public ::testing::Test {
 protected:
  CoreSightFixture() {
    auto link = std::make_unique<FakeSwdTarget>();
    target_ = link.get();
    probe_ = std::make_unique<DapAccessCmsisDap>(std::nullopt, std::move(link));
  }

  void Bring() {
    probe_->Open();
    dp_ = std::make_unique<DebugPort>(*probe_);
    dp_->Init();
    dp_->PowerUpDebug();
    target_->ClearLog();
  }

  bool HasLine(std::string_view fragment) { return capture_.Console().Contains(fragment); }
  std::vector<std::string> Accesses() const { return target_->Accesses(); }

  ScopedLogCapture capture_;
  FakeSwdTarget* target_ = nullptr;
  std::unique_ptr<DapAccessCmsisDap> probe_;
  std::unique_ptr<DebugPort> dp_;
};

}  // namespace ostrella::test
