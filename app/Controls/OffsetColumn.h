#pragma once

#include "app/Controls/HexViewColumn.h"

namespace ostrella {

// The column that labels each line with the offset of its first byte: at least eight
// hexadecimal digits and a colon. Its width is measured from eight digits and a colon; the view
// widens it where a longer label must stand whole.
class OffsetColumn : public HexViewColumn {
  Q_OBJECT
  Q_PROPERTY(bool IsUppercase READ IsUppercase WRITE SetIsUppercase NOTIFY IsUppercaseChanged)

 public:
  using HexViewColumn::CreateTextLine;
  using HexViewColumn::HexViewColumn;

  bool IsUppercase() const { return uppercase_; }
  void SetIsUppercase(bool uppercase);

  CellKind Cells() const override { return CellKind::None; }
  double Width() const override;
  // The line's offset in the document. Fails with an invalid-operation error when the column
  // belongs to no view.
  TextLine CreateTextLine(const BytesLine& line) const override;
  // The address dimmed against the bytes, so that the eye finds the data first.
  QColor Foreground(const QPalette& palette) const override;

 signals:
  void IsUppercaseChanged(bool uppercase);

 protected:
  // A label: the value in hexadecimal, at least eight digits and never cut, in the column's
  // letter case, and a colon.
  QString Label(quint64 value) const;

 private:
  bool uppercase_ = true;
};

}  // namespace ostrella
