// "targets_index.json" text through the catalogue reader; a catalogue it accepts must be
// written and read back to the same entries in the same order. The plain reader must either
// decline the text or give what the general reader gives.
#include <string_view>

#include "core/Utils/Exceptions.h"
#include "fuzz/FuzzSupport.h"
#include "shared/PlainTargetIndexJson.h"
#include "shared/TargetIndexJson.h"

namespace {

using namespace ostrella;

bool SameEntries(const TargetIndex& a, const TargetIndex& b) {
  if (a.Devices.Size() != b.Devices.Size()) return false;
  auto other = b.Devices.begin();
  for (const auto& [name, device] : a.Devices) {
    if (other->first != name || !(other->second == device)) return false;
    ++other;
  }
  return true;
}

void CompareWithGeneralReader(std::string_view text) {
  const std::optional<TargetIndex> plain = PlainTargetIndexJson::Read(text);
  if (!plain) return;
  std::optional<TargetIndex> general;
  try {
    general = TargetIndexJson::ReadWithGeneralParser(text);
  } catch (const ostrella::Exception&) {
    fuzzing::Finding("the plain reader accepts a catalogue the general reader refuses");
  }
  if (!general || general->Version != plain->Version || !SameEntries(*plain, *general)) {
    fuzzing::Finding("the plain reader and the general reader read different catalogues");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::InstallQuietConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CompareWithGeneralReader(text);
  std::optional<TargetIndex> index;
  try {
    index = TargetIndexJson::Read(text);
  } catch (const ostrella::Exception&) {
    return 0;
  }
  if (!index) return 0;
  std::string written;
  try {
    written = TargetIndexJson::Write(*index);
  } catch (const ostrella::Exception&) {
    return 0;  // a text that is not valid UTF-8 is refused rather than written
  }
  const auto again = TargetIndexJson::Read(written);
  if (!again || again->Version != TargetIndex::kCurrentVersion || !SameEntries(*index, *again)) {
    fuzzing::Finding("the catalogue read back from its written form differs");
  }
  return 0;
}
