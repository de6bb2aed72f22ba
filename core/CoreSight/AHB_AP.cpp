/*
 * Extends the MEM_AP setup: Init adds the CSW master-type bit when the port's type flags ask for
 * it, and FindComponents turns on DEMCR.TRCENA before the base component search runs.
 */
#include "core/CoreSight/AHB_AP.h"

#include <chrono>

#include "core/CoreSight/DebugPort.h"
#include "core/Utils/Clock.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {
namespace {

constexpr int kTrcenaReads = 10;
constexpr auto kTrcenaPause = std::chrono::milliseconds(10);

}  // namespace

void AHB_AP::Init() {
  MEM_AP::Init();
  if (type_flags_ & AccessPortType::kFlagMasterType) csw_base_ |= CSW_MASTER_TYPE;
}

void AHB_AP::FindComponents() {
  const uint32_t demcr = Read32(DEMCR, true).Value();
  WriteMemory(DEMCR, demcr | DEMCR_TRCENA, 32);
  bool enabled = false;
  // Up to 10 reads, with a 10 ms pause after each one that still shows TRCENA clear, so about 100
  // ms in all before the timeout is thrown.
  for (int read = 0; read < kTrcenaReads && !enabled; ++read) {
    enabled = (Read32(DEMCR, true).Value() & DEMCR_TRCENA) != 0;
    if (!enabled) SleepFor(kTrcenaPause);
  }
  if (!enabled) throw TimeoutError("TRCENA enable failed");
  dp_.Flush();
  MEM_AP::FindComponents();
}

}  // namespace ostrella
