#include "app/Controls/OffsetColumn.h"

#include <QFontMetricsF>

#include "app/Controls/BlendColour.h"

namespace ostrella {

void OffsetColumn::SetIsUppercase(bool uppercase) {
  if (uppercase_ == uppercase) return;
  uppercase_ = uppercase;
  Relayout();
  emit IsUppercaseChanged(uppercase);
}

double OffsetColumn::Width() const {
  return QFontMetricsF(Font()).horizontalAdvance(QStringLiteral("00000000:"));
}

TextLine OffsetColumn::CreateTextLine(const BytesLine& line) const {
  RequireView();
  return *CreateTextLine(Label(line.Offset));
}

QColor OffsetColumn::Foreground(const QPalette& palette) const {
  // Two thirds of the way from the background to the text: clearly readable, yet quieter
  // than the bytes.
  return BlendColour(palette.color(QPalette::Base), palette.color(QPalette::Text), 0.65);
}

QString OffsetColumn::Label(quint64 value) const {
  QString digits = QString::number(value, 16).rightJustified(8, u'0');
  if (uppercase_) digits = digits.toUpper();
  return digits + u':';
}

}  // namespace ostrella
