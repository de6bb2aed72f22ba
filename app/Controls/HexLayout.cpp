/*
 * Pure geometry for the hex view. Arrange fixes each column's X from a one-character margin and
 * two-character gaps. Every other method derives cell positions, hits and caret moves from those
 * columns, Size and CharWidth alone. Hex cells take three characters per byte, plus extra blanks
 * between the groups of eight; text cells take one character per byte.
 */
#include "app/Controls/HexLayout.h"

#include <algorithm>
#include <cmath>

namespace ostrella {

namespace {

// A byte's first character in a line of the hexadecimal column.
int HexCharOf(int byte_in_line) { return 3 * byte_in_line + byte_in_line / HexLayout::kGroupSize; }

}  // namespace

HexLayout HexLayout::Arrange(qint64 size, double char_width, int line_height,
                             const std::vector<Column>& columns) {
  HexLayout layout;
  // A negative size counts as empty. A line height below 1 becomes 1, so FullLines never divides
  // by zero.
  layout.Size = std::max<qint64>(size, 0);
  layout.CharWidth = char_width;
  layout.LineHeight = std::max(line_height, 1);
  double x = layout.Margin();
  // The column is copied, so X is set on the pushed copy and not in the caller's vector. With
  // CharWidth 8, the first column starts at 8, and after a 64-wide first column the next starts at
  // 8 + 64 + 16 = 88.
  for (Column column : columns) {
    column.X = x;
    layout.Columns.push_back(column);
    x += column.Width + layout.Gap();
  }
  return layout;
}

double HexLayout::Width() const {
  // With no columns the content is just the two margins.
  if (Columns.empty()) return 2 * Margin();
  const Column& last = Columns.back();
  return last.X + last.Width + Margin();
}

double HexLayout::CellsWidth(CellKind cells) const {
  switch (cells) {
    case CellKind::Hex:
      return kHexChars * CharWidth;
    case CellKind::Text:
      return kBytesPerLine * CharWidth;
    case CellKind::None:
      break;
  }
  return 0;
}

int HexLayout::BytesOnLine(qint64 line) const {
  if (line < 0 || line >= LineCount()) return 0;
  return static_cast<int>(std::min<qint64>(kBytesPerLine, Size - LineStart(line)));
}

int HexLayout::FullLines(int viewport_height) const {
  // Integer division drops a partly shown line: 250 px at 18 px per line gives 13 full lines.
  return std::max(1, viewport_height / LineHeight);
}

double HexLayout::CellX(int column, int byte_in_line, Nibble half) const {
  const Column& c = Columns.at(static_cast<size_t>(column));
  switch (c.Cells) {
    case CellKind::Hex:
      // Byte 9 starts at character 3 * 9 + 9 / 8 = 28, and its low digit is at 29. Characters 23
      // and 24 are the blanks between byte 7 and byte 8.
      return c.X + (HexCharOf(byte_in_line) + (half == Nibble::Low ? 1 : 0)) * CharWidth;
    case CellKind::Text:
      return c.X + byte_in_line * CharWidth;
    case CellKind::None:
      break;
  }
  return c.X;
}

std::pair<double, double> HexLayout::CellSpan(int column, int first_in_line,
                                              int last_in_line) const {
  const double left = CellX(column, first_in_line);
  // The span ends after the last byte's low digit, so it covers the blanks between cells but none
  // after the last cell. For a text column, CellX ignores the nibble.
  const double right = CellX(column, last_in_line, Nibble::Low) + CharWidth;
  return {left, right - left};
}

int HexLayout::ColumnAt(double x) const {
  for (size_t i = 0; i + 1 < Columns.size(); ++i) {
    // Each column owns half of the gap to its right. The last column takes everything beyond that,
    // and an x left of the first column still gives 0.
    if (x < Columns[i].X + Columns[i].Width + Gap() / 2) return static_cast<int>(i);
  }
  return Columns.empty() ? 0 : static_cast<int>(Columns.size()) - 1;
}

std::optional<HexLayout::Hit> HexLayout::HitTest(int column, double x, qint64 line) const {
  if (Size <= 0 || column < 0 || column >= static_cast<int>(Columns.size())) return std::nullopt;
  // Lines above or below the document clamp to its first or last line.
  line = std::clamp<qint64>(line, 0, LineCount() - 1);
  const Column* c = &Columns[static_cast<size_t>(column)];
  int byte = 0;
  Nibble half = Nibble::High;
  if (c->Cells == CellKind::None) {
    // A hit in the offset column moves to the first column with cells, with byte 0 of the line and
    // the high nibble.
    const auto cells = std::find_if(Columns.begin(), Columns.end(),
                                    [](const Column& k) { return k.Cells != CellKind::None; });
    if (cells == Columns.end()) return std::nullopt;
    column = static_cast<int>(cells - Columns.begin());
  } else {
    const int chars = c->Cells == CellKind::Hex ? kHexChars : kBytesPerLine;
    // x becomes a character index in the column, clamped into it, so a point in a margin or gap
    // lands on the nearest edge cell.
    const int ch = std::clamp(static_cast<int>(std::floor((x - c->X) / CharWidth)), 0, chars - 1);
    if (c->Cells == CellKind::Hex) {
      byte = kBytesPerLine - 1;
      while (HexCharOf(byte) > ch) --byte;
      half = ch == HexCharOf(byte) ? Nibble::High : Nibble::Low;
    } else {
      byte = ch;
    }
  }
  qint64 index = LineStart(line) + byte;
  // A point past the end of a short last line lands on the document's last byte, high nibble.
  if (index >= Size) {
    index = Size - 1;
    half = Nibble::High;
  }
  return Hit{column, index, half};
}

qint64 HexLayout::Step(qint64 from, CaretMove move, qint64 page_lines) const {
  if (Size <= 0) return 0;
  const qint64 last = Size - 1;
  // A caret outside the document starts from its nearest byte.
  from = std::clamp<qint64>(from, 0, last);
  const qint64 line = LineOf(from);
  const qint64 place = from - LineStart(line);
  // A line's byte at the caret's place, or the document's last byte where the line is short.
  const auto on_line = [&](qint64 to_line) {
    return std::min(LineStart(std::clamp<qint64>(to_line, 0, LineCount() - 1)) + place, last);
  };
  switch (move) {
    case CaretMove::Left:
      return std::max<qint64>(from - 1, 0);
    case CaretMove::Right:
      return std::min(from + 1, last);
    case CaretMove::Up:
      return on_line(line - 1);
    case CaretMove::Down:
      return on_line(line + 1);
    case CaretMove::PageUp:
      return on_line(line - std::max<qint64>(page_lines, 1));
    case CaretMove::PageDown:
      return on_line(line + std::max<qint64>(page_lines, 1));
    case CaretMove::LineStart:
      return LineStart(line);
    case CaretMove::LineEnd:
      // On a short last line, LineEnd stops at the document's last byte.
      return std::min(LineStart(line) + kBytesPerLine - 1, last);
    case CaretMove::DocumentStart:
      return 0;
    case CaretMove::DocumentEnd:
      return last;
  }
  return from;
}

}  // namespace ostrella
