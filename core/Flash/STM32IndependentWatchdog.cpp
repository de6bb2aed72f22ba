#include "core/Flash/STM32IndependentWatchdog.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include "core/CoreSight/AccessPort.h"
#include "core/CoreSight/CortexM.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"

namespace ostrella {

// One line of chips that share a core, an identity code address, option bytes and watchdog.
struct STM32IndependentWatchdog::Line {
  uint32_t core_part;  // CPUID PARTNO
  uint32_t idcode;
  std::initializer_list<uint32_t> dev_ids;
  uint32_t option_register;
  uint32_t software_bit;
  uint32_t iwdg;
  bool has_window;
};

namespace {

using W = STM32IndependentWatchdog;

// DEV_IDs: RM0008 (STM32F101/102/103/105/107: low, medium, high, XL density, connectivity)
// and RM0041 (STM32F100 value line: low/medium, high density); RM0351 (STM32L47x/48x,
// STM32L49x/4Ax), RM0394 (STM32L41x/42x, STM32L43x/44x, STM32L45x/46x) and RM0432
// (STM32L4R/S, STM32L4P/Q); RM0433 and RM0399 (STM32H742/743/750/753, STM32H745/747/755/757),
// RM0455 (STM32H7A3/B3/B0) and RM0468 (STM32H72x/73x).
constexpr uint32_t kCortexM3 = 0xC23;
constexpr uint32_t kCortexM4 = 0xC24;
constexpr uint32_t kCortexM7 = 0xC27;

const std::array<STM32IndependentWatchdog::Line, 3> kLines{{
    {kCortexM3,
     W::kIdCodeF1L4,
     {0x410, 0x412, 0x414, 0x418, 0x420, 0x428, 0x430},
     W::FLASH_OBR_F1,
     W::kObrWdgSw,
     W::kIwdgF1L4,
     false},
    {kCortexM4,
     W::kIdCodeF1L4,
     {0x415, 0x435, 0x461, 0x462, 0x464, 0x470, 0x471},
     W::FLASH_OPTR_L4,
     W::kOptrIwdgSw,
     W::kIwdgF1L4,
     true},
    {kCortexM7,
     W::kIdCodeH7,
     {0x450, 0x480, 0x483},
     W::FLASH_OPTSR_CUR_H7,
     W::kOptsrIwdg1Sw,
     W::kIwdg1H7,
     true},
}};

}  // namespace

STM32IndependentWatchdog STM32IndependentWatchdog::Recognise(CortexM& core) {
  STM32IndependentWatchdog watchdog = QueueIdentity(core);
  watchdog.QueueOptionBytes();
  watchdog.TakeOptionBytes(Window::AsFound);
  return watchdog;
}

STM32IndependentWatchdog STM32IndependentWatchdog::QueueIdentity(CortexM& core) {
  STM32IndependentWatchdog watchdog;
  const uint32_t part = (core.Cpuid() >> 4) & 0xFFF;
  const auto line = std::ranges::find(kLines, part, &Line::core_part);
  if (line == kLines.end()) return watchdog;
  try {
    // A full queue sends what it holds at once: the fault may come back right here.
    watchdog.pending_ = core.Ap().ReadMemory(line->idcode, 32, false);
  } catch (const DAPAccessIntf::TransferFaultError&) {
    return watchdog;
  }
  watchdog.ap_ = &core.Ap();
  watchdog.line_ = &*line;
  return watchdog;
}

void STM32IndependentWatchdog::QueueOptionBytes() {
  if (!pending_) return;
  std::optional<uint32_t> idcode;
  try {
    idcode = pending_->Value();
  } catch (const DAPAccessIntf::TransferFaultError&) {
    // Nothing at that address on this chip; the debug port has cleared the fault.
  }
  pending_.reset();
  if (!idcode || std::ranges::find(line_->dev_ids, *idcode & kDevIdMask) == line_->dev_ids.end()) {
    line_ = nullptr;
    return;
  }
  pending_ = ap_->ReadMemory(line_->option_register, 32, false);
}

void STM32IndependentWatchdog::TakeOptionBytes(Window window) {
  if (!pending_ || line_ == nullptr) return;
  hardware_ = (pending_->Value() & line_->software_bit) == 0;
  pending_.reset();
  iwdg_ = line_->iwdg;
  if (!hardware_) return;
  // A window that the firmware set makes an early refresh as fatal as a late one, and the
  // counter cannot be read to time it: such a watchdog stays the firmware's business.
  window_open_ = !line_->has_window || window == Window::ClearedByReset ||
                 (ap_->ReadMemory(iwdg_ + WINR, 32, true).Value() & kNoWindow) == kNoWindow;
}

void STM32IndependentWatchdog::Stretch() {
  if (!Guarded()) return;
  ap_->WriteMemory(iwdg_ + KR, kKeyAccess, 32);
  ap_->WriteMemory(iwdg_ + PR, kSlowestPrescaler, 32);
  ap_->WriteMemory(iwdg_ + RLR, kLongestReload, 32);
  // The counter may be low already; the refresh starts the long period from its top.
  Refresh();
}

void STM32IndependentWatchdog::Refresh() {
  if (Guarded()) ap_->WriteMemory(iwdg_ + KR, kKeyRefresh, 32);
}

}  // namespace ostrella
