#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "core/Probes/DapAccess/DapAccessCmsisDap.h"
#include "tests/Probes/DapAccess/ScriptedDapInterface.h"
#include "tests/common/CapturingConsole.h"

namespace ostrella::test {

// A probe over a scripted transport, with every log line captured.
class ProbeFixture : public ::testing::Test {
 protected:
  void MakeProbe(ScriptedDapInterface::Options options = {},
                 std::optional<std::string> unique_id = std::nullopt) {
    auto transport = std::make_unique<ScriptedDapInterface>(options);
    transport_ = transport.get();
    probe_ = std::make_unique<DapAccessCmsisDap>(std::move(unique_id), std::move(transport));
  }

  // Opens over the typical responder, then answers from queued replies only.
  void OpenTypical(ScriptedDapInterface::Options options = {}) {
    MakeProbe(options);
    transport_->SetResponder(ProbeResponder::Typical());
    probe_->Open();
    transport_->SetResponder(nullptr);
    transport_->ClearWritten();
  }

  bool HasLine(std::string_view fragment) { return capture_.Console().Contains(fragment); }

  ScopedLogCapture capture_;
  ScriptedDapInterface* transport_ = nullptr;
  std::unique_ptr<DapAccessCmsisDap> probe_;
};

}  // namespace ostrella::test
