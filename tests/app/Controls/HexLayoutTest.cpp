/*
 * These tests check the geometry of a hex view without any widget or font. HexLayout::Arrange
 * receives a document size, a character width, a line height and three column specs. Each test
 * then queries the resulting layout for one thing: where columns stand, how many lines there are
 * and how full the last one is, where cells start, which byte a point hits, where a caret move
 * lands, and how many whole lines fit in a height. LayoutOf builds every layout the same way, so
 * each expected number follows from the constants below.
 */
#include "app/Controls/HexLayout.h"

#include <gtest/gtest.h>

namespace ostrella {
namespace {

// Whole-pixel metrics keep the expected positions readable: characters 8 wide, lines 16 high,
// an offset column of nine characters. Columns then start at 8 (offset), 96 (hexadecimal,
// 48 characters) and 496 (text, 16 characters).
constexpr double kChar = 8;
constexpr int kLine = 16;
// 96 is the 8-pixel margin, plus the offset column's 9 × 8 = 72, plus a 16-pixel gap. kTextX adds
// the hexadecimal column's 48 × 8 = 384 and the same 16-pixel gap.
constexpr double kHexX = 96;
constexpr double kTextX = 496;
// These indices into Columns follow the order in which LayoutOf passes the specs to Arrange.
enum { kOffset = 0, kHex = 1, kText = 2 };

// Each spec's last value is a multiple of kChar: nine characters for the offset labels, kHexChars
// for the digits, and one character per byte of a line for the text.
HexLayout LayoutOf(qint64 size) {
  return HexLayout::Arrange(size, kChar, kLine,
                            {{CellKind::None, 0, 9 * kChar},
                             {CellKind::Hex, 0, HexLayout::kHexChars * kChar},
                             {CellKind::Text, 0, HexLayout::kBytesPerLine * kChar}});
}

TEST(HexLayoutTest, ColumnsStandLeftToRightWithMarginAndGaps) {
  const HexLayout layout = LayoutOf(37);
  ASSERT_EQ(layout.Columns.size(), 3u);
  EXPECT_EQ(layout.Columns[kOffset].X, 8);
  EXPECT_EQ(layout.Columns[kHex].X, kHexX);
  EXPECT_EQ(layout.Columns[kText].X, kTextX);
  // 632 is the text column's end, 496 + 16 × 8 = 624, plus a right margin as wide as the left one
  // at x 8.
  EXPECT_EQ(layout.Width(), kTextX + 16 * kChar + kChar);
  EXPECT_EQ(layout.CellsWidth(CellKind::Hex), layout.Columns[kHex].Width);
}

// A document of n bytes has ceil(n / 16) lines, and its last line holds what is left over. For 37
// bytes that is 3 lines with 37 − 32 = 5 bytes on the last.
TEST(HexLayoutTest, LinesOfDocumentsOfEverySize) {
  struct Case {
    qint64 size;
    qint64 lines;
    int bytes_on_last_line;
  } cases[] = {{0, 0, 0},
               {1, 1, 1},
               {15, 1, 15},
               {16, 1, 16},
               {17, 2, 1},
               {37, 3, 5},
               {16 << 20, 1 << 20, 16},
               {(16 << 20) + 3, (1 << 20) + 1, 3}};
  for (const Case& c : cases) {
    const HexLayout layout = LayoutOf(c.size);
    EXPECT_EQ(layout.LineCount(), c.lines) << c.size;
    // For the empty document this asks about line −1, so a line before the first must also report
    // 0 bytes.
    EXPECT_EQ(layout.BytesOnLine(c.lines - 1), c.bytes_on_last_line) << c.size;
    // The line just past the end holds no bytes for every size, including the megabyte-scale ones.
    EXPECT_EQ(layout.BytesOnLine(c.lines), 0) << c.size;
  }
}

// A byte's high digit in the hexadecimal column starts 3 × b characters in. Bytes 8 to 15 are one
// character further right, because of the blank between the two groups of eight. For example, byte
// 15's low digit is at 3 × 15 + 1 + 1 = 47 characters. The text column has one character per byte
// and ignores the nibble.
TEST(HexLayoutTest, CellsOfTheHexadecimalAndTextColumns) {
  const HexLayout layout = LayoutOf(37);
  struct Case {
    int column;
    int byte;
    Nibble half;
    double x;
  } cases[] = {
      {kHex, 0, Nibble::High, kHexX},
      {kHex, 0, Nibble::Low, kHexX + 8},
      {kHex, 1, Nibble::High, kHexX + 3 * 8},
      {kHex, 7, Nibble::Low, kHexX + 22 * 8},
      // After the group's extra blank.
      {kHex, 8, Nibble::High, kHexX + 25 * 8},
      {kHex, 15, Nibble::Low, kHexX + 47 * 8},
      {kText, 0, Nibble::High, kTextX},
      {kText, 15, Nibble::Low, kTextX + 15 * 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout.CellX(c.column, c.byte, c.half), c.x) << c.column << " byte " << c.byte;
  }
  // The last cell ends where the column does.
  const auto [x, width] = layout.CellSpan(kHex, 0, 15);
  EXPECT_EQ(x + width, kHexX + layout.Columns[kHex].Width);
  // Both the first and the last byte are included: bytes 3 and 4 of the text column start at 3 × 8
  // = 24 and span 2 × 8 = 16.
  EXPECT_EQ(layout.CellSpan(kText, 3, 4), std::make_pair(kTextX + 24, 16.0));
}

TEST(HexLayoutTest, PointsFallOnTheNearestByteOfTheDocument) {
  // A point's character within a column picks the byte and its digit. Blanks belong to the byte on
  // their left. A point in the gap before a column belongs to that column if it lies in the gap's
  // right half. Points beyond the document clamp to the nearest line, then to that line's last
  // byte.
  const HexLayout layout = LayoutOf(37);  // lines 0 and 1 full, line 2 holds bytes 32..36
  struct Case {
    double x;
    qint64 line;
    int column;
    qint64 index;
    Nibble half;
  } cases[] = {
      {kHexX + 1, 0, kHex, 0, Nibble::High},
      {kHexX + 9, 0, kHex, 0, Nibble::Low},
      {kHexX + 17, 0, kHex, 0, Nibble::Low},          // the blank after a byte
      {kHexX + 24 * 8 + 1, 0, kHex, 7, Nibble::Low},  // the group's extra blank
      {kHexX + 25 * 8 + 1, 1, kHex, 24, Nibble::High},
      {kHexX - 6, 1, kHex, 16, Nibble::High},  // the gap's right half belongs to the column
      {20, 1, kHex, 16, Nibble::High},         // a label: the line's first byte
      {kTextX - 6, 0, kText, 0, Nibble::High},
      {kTextX + 8 * 5 + 3, 1, kText, 21, Nibble::High},
      {2000, 0, kText, 15, Nibble::High},
      {kHexX + 3 * 10 * 8, 2, kHex, 36, Nibble::High},  // past the last byte
      {kHexX + 3 * 3 * 8, 9, kHex, 35, Nibble::High},   // below the last line
      {kHexX + 3 * 3 * 8, -4, kHex, 3, Nibble::High},   // above the first
  };
  for (const Case& c : cases) {
    // ColumnAt picks the column from x alone, and HitTest then resolves the line and byte. The x =
    // 20 case lands in the offset column, yet the hit is reported in the hexadecimal column.
    const auto hit = layout.HitTest(layout.ColumnAt(c.x), c.x, c.line);
    ASSERT_TRUE(hit) << c.x;
    EXPECT_EQ(hit->Column, c.column) << "x " << c.x << " line " << c.line;
    EXPECT_EQ(hit->Index, c.index) << "x " << c.x << " line " << c.line;
    EXPECT_EQ(hit->Half, c.half) << "x " << c.x << " line " << c.line;
  }
  // Every cell's own middle gives its own byte back.
  for (int byte = 0; byte < 16; ++byte) {
    for (const Nibble half : {Nibble::High, Nibble::Low}) {
      // Adding 4 puts the point in the middle of an 8-pixel character, so each of the 32 digit
      // positions must round-trip.
      const auto hit = layout.HitTest(kHex, layout.CellX(kHex, byte, half) + 4, 1);
      EXPECT_EQ(hit->Index, 16 + byte);
      EXPECT_EQ(hit->Half, half);
    }
  }
  // An empty document has no byte to hit, so the result is empty rather than byte 0.
  EXPECT_FALSE(LayoutOf(0).HitTest(kHex, kHexX, 0));
}

TEST(HexLayoutTest, CaretMovesStayInsideTheDocument) {
  // Left and Right step one byte and Up and Down step 16, all clamped to 0..36. Up from the first
  // line and Down from the last line leave the caret where it is. A page step, on the other hand,
  // clamps to the first or last line and keeps the byte's place, so 18 − 2 × 16 lands on byte 2. A
  // start index of 99 is clamped to 36 before the step, giving 35.
  const HexLayout layout = LayoutOf(37);
  constexpr qint64 kPage = 2;
  struct Case {
    qint64 from;
    CaretMove move;
    qint64 to;
  } cases[] = {
      {0, CaretMove::Left, 0},
      {0, CaretMove::Up, 0},
      {0, CaretMove::PageUp, 0},
      {17, CaretMove::Left, 16},
      {15, CaretMove::Right, 16},
      {36, CaretMove::Right, 36},
      {5, CaretMove::Up, 5},
      {21, CaretMove::Up, 5},
      {5, CaretMove::Down, 21},
      {18, CaretMove::Down, 34},
      {21, CaretMove::Down, 36},  // the last line is short: its last byte
      {34, CaretMove::Down, 34},
      {3, CaretMove::PageDown, 35},
      {13, CaretMove::PageDown, 36},
      {20, CaretMove::PageDown, 36},
      {34, CaretMove::PageUp, 2},
      {18, CaretMove::PageUp, 2},
      {20, CaretMove::LineStart, 16},
      {20, CaretMove::LineEnd, 31},
      {33, CaretMove::LineEnd, 36},
      {20, CaretMove::DocumentStart, 0},
      {20, CaretMove::DocumentEnd, 36},
      {99, CaretMove::Left, 35},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout.Step(c.from, c.move, kPage), c.to)
        << "from " << c.from << " move " << static_cast<int>(c.move);
  }
  // In an empty document every move ends at index 0.
  EXPECT_EQ(LayoutOf(0).Step(0, CaretMove::DocumentEnd, kPage), 0);
}

TEST(HexLayoutTest, WholeLinesOfAViewport) {
  const HexLayout layout = LayoutOf(37);
  // The count is the height divided by 16, rounded down (47 → 2, 48 → 3), but never less than one
  // line, even for a zero height.
  EXPECT_EQ(layout.FullLines(0), 1);
  EXPECT_EQ(layout.FullLines(47), 2);
  EXPECT_EQ(layout.FullLines(48), 3);
}

}  // namespace
}  // namespace ostrella
