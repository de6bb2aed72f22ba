#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrella {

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

  // True when the entry address lies inside the loaded image.
  bool HasRoutine(uint32_t entry) const;

  // Fourteen "Name:0xXXXXXXXX" lines, each ended by LF.
  std::string ToString() const;
};

}  // namespace ostrella
