#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrella {

// A run of equally sized sectors as a flash algorithm describes its flash.
struct FlashSectorRun {
  uint32_t Start = 0;  // address of the run's first sector
  uint32_t Size = 0;   // size of each of its sectors
};

// A CMSIS flash algorithm ready to be written into target RAM and called there. Entry
// addresses are Thumb addresses (bit 0 set) and go to the core's pc unchanged. A routine is
// present only when its entry lies inside the loaded image; 0 and 0xFFFFFFFF mark absent ones.
struct FlashAlgo {
  std::vector<uint32_t> Instructions;  // little-endian words; word 0 holds the breakpoint
  std::vector<uint32_t> PageBuffers;   // one or two, highest first
  uint32_t LoadAddress = 0;
  uint32_t PcInit = 0;
  uint32_t PcUnInit = 0;
  uint32_t PcProgramPage = 0;
  uint32_t PcEraseSector = 0;
  uint32_t PcEraseAll = 0;
  uint32_t StaticBase = 0;
  uint32_t BeginStack = 0;
  uint32_t EndStack = 0;
  uint32_t BeginData = 0;
  uint32_t PageSize = 0;
  uint32_t SectorSize = 0;
  uint32_t MinProgramLength = 8;
  uint32_t AnalyzerAddress = 0;
  bool AnalyzerSupported = false;

  // What an FLM's device description adds (the built-ins describe none of it): the time-outs
  // it declares for one ProgramPage and one EraseSector call, in milliseconds (0: none), its
  // sectors as runs in address order, the last running on to the end of the device (an empty
  // list means sectors of SectorSize throughout), and the value of an erased byte.
  uint32_t ProgramPageTimeoutMs = 0;
  uint32_t EraseSectorTimeoutMs = 0;
  std::vector<FlashSectorRun> SectorRuns;
  uint8_t ErasedValue = 0xFF;

  // True when the entry address lies inside the loaded image.
  bool HasRoutine(uint32_t entry) const;

  // Fourteen "Name:0xXXXXXXXX" lines, each ended by LF.
  std::string ToString() const;
};

}  // namespace ostrella
