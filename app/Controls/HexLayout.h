#pragma once

#include <QtGlobal>
#include <optional>
#include <vector>

namespace ostrella {

// What a column shows for each byte of a line: nothing of its own (the offset labels), two
// hexadecimal digits, or one character.
enum class CellKind { None, Hex, Text };

// The half of a byte that the caret overwrites in the hexadecimal column.
enum class Nibble { High, Low };

// The caret moves of the navigation keys.
enum class CaretMove {
  Left,
  Right,
  Up,
  Down,
  PageUp,
  PageDown,
  LineStart,
  LineEnd,
  DocumentStart,
  DocumentEnd,
};

// Bytes first..last of the document, both included.
struct ByteRange {
  qint64 First = 0;
  qint64 Last = 0;
  bool operator==(const ByteRange&) const = default;
};

// One line of bytes as the view shows it: the document offset of its first byte and how many
// bytes it holds.
struct BytesLine {
  quint64 Offset = 0;
  int Length = 0;
};

// The geometry of the hex view in content coordinates (x from the left edge of the content,
// lines counted from the document's first): where each column and each byte cell stands, which
// byte a point falls on, and where the caret goes for a key. No widget: the view fills it from
// its font and columns.
struct HexLayout {
  static constexpr int kBytesPerLine = 16;
  // An extra blank after every eight bytes in the hexadecimal column, so that a 32-bit word
  // never straddles the middle of the line unnoticed.
  static constexpr int kGroupSize = 8;
  // "xx " per byte, the extra blank between the two groups, no blank after the last byte.
  static constexpr int kHexChars = 3 * kBytesPerLine - 1 + (kBytesPerLine / kGroupSize - 1);

  struct Column {
    CellKind Cells = CellKind::None;
    double X = 0;
    double Width = 0;
  };

  struct Hit {
    int Column = 0;
    qint64 Index = 0;
    Nibble Half = Nibble::High;
  };

  // Places the columns left to right: a margin of one character, a gap of two between columns.
  static HexLayout Arrange(qint64 size, double char_width, int line_height,
                           const std::vector<Column>& columns);

  qint64 Size = 0;
  double CharWidth = 0;
  int LineHeight = 0;
  std::vector<Column> Columns;

  double Margin() const { return CharWidth; }
  double Gap() const { return 2 * CharWidth; }
  // The content's width: every column, the gaps and a margin on both sides.
  double Width() const;
  // The width that a column of this kind needs for a full line of cells.
  double CellsWidth(CellKind cells) const;

  qint64 LineCount() const { return (Size + kBytesPerLine - 1) / kBytesPerLine; }
  qint64 LineOf(qint64 index) const { return index / kBytesPerLine; }
  qint64 LineStart(qint64 line) const { return line * kBytesPerLine; }
  // 16, or fewer on the last line of a document whose size is not a multiple of 16.
  int BytesOnLine(qint64 line) const;
  BytesLine LineBytes(qint64 line) const {
    return {static_cast<quint64>(LineStart(line)), BytesOnLine(line)};
  }
  // Lines that a viewport of this height shows whole; at least one.
  int FullLines(int viewport_height) const;

  // The left edge of a byte's cell (of the nibble's digit in a hexadecimal column).
  double CellX(int column, int byte_in_line, Nibble half = Nibble::High) const;
  // The byte range's cells on one line of a column, as a left edge and a width; the cells of a
  // hexadecimal column include the blanks between them.
  std::pair<double, double> CellSpan(int column, int first_in_line, int last_in_line) const;

  // The column under x: the nearest one, the gaps split in the middle.
  int ColumnAt(double x) const;
  // The byte of a column under x on a line; points outside the document fall on its nearest
  // byte. A column without cells gives the line's first byte in the first column with cells.
  // None for an empty document or a layout without a column of cells.
  std::optional<Hit> HitTest(int column, double x, qint64 line) const;

  // Where a move takes the caret from `from`: always a byte of the document. Vertical moves
  // keep the byte's place in the line where that line has it and never leave the first or
  // the last line.
  qint64 Step(qint64 from, CaretMove move, qint64 page_lines) const;
};

}  // namespace ostrella
