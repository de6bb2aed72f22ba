#include "app/Controls/CustomOffsetColumn.h"

namespace ostrella {

void CustomOffsetColumn::SetBaseAddress(quint64 base_address) {
  if (base_address_ == base_address) return;
  base_address_ = base_address;
  Relayout();
  emit BaseAddressChanged(base_address);
}

TextLine CustomOffsetColumn::CreateTextLine(const BytesLine& line) const {
  RequireView();
  // Unsigned arithmetic wraps past 2^64, as an address counter would.
  return *CreateTextLine(Label(base_address_ + line.Offset));
}

}  // namespace ostrella
