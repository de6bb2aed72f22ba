/*
 * Tells whether an entry address falls inside a flash algorithm's loaded image, and prints the
 * algorithm's fields as text.
 */
#include "core/Targets/FlashAlgo.h"

#include "core/Utils/TextUtils.h"

namespace ostrella {

bool FlashAlgo::HasRoutine(uint32_t entry) const {
  // Counted in 64 bits so an image that ends at the top of the address space does not wrap:
  // LoadAddress 0xFFFFF000 with 1024 words ends at 0x100000000, above every 32-bit entry.
  const uint64_t end = uint64_t{LoadAddress} + 4 * uint64_t{Instructions.size()};
  return entry >= LoadAddress && entry < end;
}

std::string FlashAlgo::ToString() const {
  std::string text;
  auto line = [&text](const char* name, uint32_t value) {
    text += name;
    text += ":0x";
    text += HexUpper(value, 8);
    text += '\n';
  };
  line("LoadAddress", LoadAddress);
  line("PcInit", PcInit);
  line("PcUnInit", PcUnInit);
  line("PcProgramPage", PcProgramPage);
  line("PcEraseSector", PcEraseSector);
  line("PcEraseAll", PcEraseAll);
  line("StaticBase", StaticBase);
  line("BeginStack", BeginStack);
  line("EndStack", EndStack);
  line("BeginData", BeginData);
  line("PageSize", PageSize);
  line("SectorSize", SectorSize);
  if (PageBuffers.empty()) {
    text += "PageBuffers:\n";  // no buffer to show
  } else {
    line("PageBuffers", PageBuffers.front());
  }
  text += "MinProgramLength:" + std::to_string(MinProgramLength) + "\n";
  return text;
}

}  // namespace ostrella
