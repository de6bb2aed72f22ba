#pragma once

#include "app/Controls/OffsetColumn.h"

namespace ostrella {

// The offset column of the main window's hex view: each line is labelled with the address of
// its first byte, the document offset plus BaseAddress, so that bytes read from or bound for
// flash show at their flash address.
class CustomOffsetColumn : public OffsetColumn {
  Q_OBJECT
  Q_PROPERTY(quint64 BaseAddress READ BaseAddress WRITE SetBaseAddress NOTIFY BaseAddressChanged)

 public:
  using OffsetColumn::CreateTextLine;
  using OffsetColumn::OffsetColumn;

  quint64 BaseAddress() const { return base_address_; }
  // A change relabels every visible line at once.
  void SetBaseAddress(quint64 base_address);

  // BaseAddress + the line's offset, wrapping past 2^64. Fails with an invalid-operation error
  // when the column belongs to no view.
  TextLine CreateTextLine(const BytesLine& line) const override;

 signals:
  void BaseAddressChanged(quint64 base_address);

 private:
  quint64 base_address_ = 0;
};

}  // namespace ostrella
