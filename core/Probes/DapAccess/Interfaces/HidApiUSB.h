#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Probes/DapAccess/Interfaces/DapInterface.h"
#include "core/Probes/DapAccess/Interfaces/HidBackend.h"
#include "core/Probes/DapAccess/Interfaces/MyDevice.h"

namespace ostrella {

// A CMSIS-DAP v1 probe: each packet travels in one HID report.
class HidApiUSB final : public DapInterface {
 public:
  // Takes the identity from `properties` (as the opened device reported it). Does not open.
  HidApiUSB(std::unique_ptr<MyDevice> device, const HidDeviceInfo& properties);

  // One transport per attached HID interface that looks like a CMSIS-DAP probe, in the
  // library's order. A device that cannot be opened is skipped with a warning.
  static std::vector<std::unique_ptr<HidApiUSB>> GetAllConnectedInterfaces();

  int32_t Vid() const override { return vid_; }
  int32_t Pid() const override { return pid_; }
  std::string VendorName() const override { return vendor_name_; }
  std::string ProductName() const override { return product_name_; }
  void Open() override;
  void Close() override;
  std::vector<uint8_t> Read() override;
  void Write(const std::vector<uint8_t>& packet) override;
  void MarkOutOfStep(std::exception_ptr failure) override;

 private:
  // The probe filter: "CMSIS-DAP" in the product string or path, or a known (VID, PID);
  // known non-probes are dropped whatever else they show.
  static bool IsCandidate(const HidDeviceInfo& entry);

  std::unique_ptr<MyDevice> device_;
  int32_t vid_;
  int32_t pid_;
  std::string vendor_name_;
  std::string product_name_;
};

}  // namespace ostrella
