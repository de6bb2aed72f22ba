#include "app/Controls/OffsetColumn.h"

#include <QFontMetricsF>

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

QStaticText OffsetColumn::CreateTextLine(const BytesLine& line) const {
  RequireView();
  return *CreateTextLine(Label(line.Offset));
}

QColor OffsetColumn::Foreground(const QPalette& palette) const {
  QColor text = palette.color(QPalette::Text);
  const QColor base = palette.color(QPalette::Base);
  // Two thirds of the way from the background to the text: clearly readable in light and
  // dark palettes, yet quieter than the bytes.
  constexpr double kShare = 0.65;
  text.setRgbF(static_cast<float>(base.redF() + (text.redF() - base.redF()) * kShare),
               static_cast<float>(base.greenF() + (text.greenF() - base.greenF()) * kShare),
               static_cast<float>(base.blueF() + (text.blueF() - base.blueF()) * kShare));
  return text;
}

QString OffsetColumn::Label(quint64 value) const {
  QString digits = QString::number(value, 16).rightJustified(8, u'0');
  if (uppercase_) digits = digits.toUpper();
  return digits + u':';
}

}  // namespace ostrella
