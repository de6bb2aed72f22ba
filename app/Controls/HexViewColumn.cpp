/*
 * Turns lines of document bytes into laid-out text for the hex view's columns. BytesOf clips a
 * line to what the document holds, the hexadecimal and text columns build a string from those
 * bytes, and the base class lays that string out in the view's cell font. The per-line hooks need
 * a view; without one, Font and Pitch fall back to the default font and Relayout does nothing.
 */
#include "app/Controls/HexViewColumn.h"

#include <array>

#include "app/Controls/HexDocument.h"
#include "app/Controls/HexView.h"
#include "core/Utils/Exceptions.h"

namespace ostrella {

namespace {

// The bytes of a line that the document holds: a line past its end has none.
std::pair<const uint8_t*, int> BytesOf(const HexView& view, const BytesLine& line) {
  const HexDocument* document = view.Document();
  if (document == nullptr) return {nullptr, 0};
  const auto& bytes = *document->Buffer();
  // A line starting at or past the end gets no bytes, and a short last line gets only the rest:
  // with 20 bytes, offset 16 and length 16 give 4.
  if (line.Offset >= bytes.size()) return {nullptr, 0};
  const auto available = static_cast<int>(
      std::min<quint64>(static_cast<quint64>(line.Length), bytes.size() - line.Offset));
  return {bytes.data() + line.Offset, available};
}

constexpr std::array<char, 16> kUpperDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

}  // namespace

HexViewColumn::HexViewColumn(QObject* parent) : QObject(parent) {}

std::optional<TextLine> HexViewColumn::CreateTextLine(const QString& text) const {
  if (view_ == nullptr) return std::nullopt;
  // One line, never wrapped: a label wider than its column is laid out whole.
  return view_->TextFont().Lay(text);
}

QFont HexViewColumn::Font() const { return view_ ? view_->font() : HexView::DefaultFont(); }

QColor HexViewColumn::Foreground(const QPalette& palette) const {
  return palette.color(QPalette::Text);
}

void HexViewColumn::Relayout() const {
  if (view_ == nullptr) return;
  view_->InvalidateVisualLines();
  view_->InvalidateArrange();
}

HexView& HexViewColumn::RequireView() const {
  if (view_ == nullptr) throw InvalidOperationError();
  return *view_;
}

double HexViewColumn::Pitch() const {
  return view_ ? view_->TextFont().Pitch() : CellFont::PitchOf(Font());
}

double HexadecimalColumn::Width() const { return HexLayout::kHexChars * Pitch(); }

TextLine HexadecimalColumn::CreateTextLine(const BytesLine& line) const {
  const auto [bytes, count] = BytesOf(RequireView(), line);
  // Two digits and a space per byte, less the trailing space, plus one extra space per group
  // boundary: with groups of 8, 16 bytes take 47 + 1 = 48 characters, and no bytes give an empty
  // string.
  QString text(count > 0 ? 3 * count - 1 + (count - 1) / HexLayout::kGroupSize : 0, u' ');
  for (int i = 0, at = 0; i < count; ++i) {
    // The string starts as spaces, so only digits are written; skipping one cell, or two at a
    // group start, leaves the separators.
    if (i > 0) at += i % HexLayout::kGroupSize == 0 ? 2 : 1;
    text[at++] = QChar(kUpperDigits[bytes[i] >> 4]);
    text[at++] = QChar(kUpperDigits[bytes[i] & 0x0F]);
  }
  // The optional is always set here, because RequireView has already thrown when there is no view.
  return *HexViewColumn::CreateTextLine(text);
}

double TextColumn::Width() const { return HexLayout::kBytesPerLine * Pitch(); }

TextLine TextColumn::CreateTextLine(const BytesLine& line) const {
  const auto [bytes, count] = BytesOf(RequireView(), line);
  QString text(count, u'.');
  for (int i = 0; i < count; ++i) {
    // Only bytes 0x20 to 0x7E replace their dot.
    if (bytes[i] >= 0x20 && bytes[i] <= 0x7E) text[i] = QChar(bytes[i]);
  }
  return *HexViewColumn::CreateTextLine(text);
}

}  // namespace ostrella
