/*
 * These tests drive a shown HexView with real key, mouse and wheel events through ShownHexView.
 * They check the caret, the selection, the caller's own byte buffer, scrolling, the per-line text
 * cache and the painted pixels. Most documents come from Counting, so each byte equals its index
 * modulo 256, and expected values can be read off the indices. Grab forces a paint, so it must
 * come before any check of CachedText or of pixels.
 */
#include "app/Controls/HexView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <cmath>

#include "tests/app/Controls/ShownHexView.h"

namespace ostrella {
namespace {

// These are the column indices in the order ShownHexView adds the columns.
constexpr int kHex = ShownHexView::kHex;
constexpr int kText = ShownHexView::kText;

bool CaretVisible(const HexView& view) {
  // The caret counts as visible only if its line is one of the whole lines from TopLine down. A
  // line cut off at the viewport's bottom does not count.
  const qint64 line = view.Layout().LineOf(view.CaretIndex());
  return line >= view.TopLine() &&
         line < view.TopLine() + view.Layout().FullLines(view.viewport()->height());
}

// Whether every pixel of an area is the background colour.
bool Blank(const QImage& image, const QRectF& area, QColor background) {
  // The area is first clipped to the image so that no pixel outside it is read. The loops use <=
  // because QRect's right and bottom edges are inclusive.
  const QRect pixels = area.toAlignedRect() & image.rect();
  for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
    for (int x = pixels.left(); x <= pixels.right(); ++x) {
      if (image.pixelColor(x, y) != background) return false;
    }
  }
  return true;
}

// Every byte stands on its cell whatever face the machine resolves the family list to: each
// character of every column sits at a whole number of pitches from the column's left edge and
// advances by one pitch, so none reaches into its neighbour. Printable bytes 0x20 to 0x7E show
// as themselves, so every character that a column can draw is checked, at the control's own size,
// the main window's and a large one.
TEST(HexViewTest, EveryCharacterFillsExactlyItsCell) {
  // FreeType measures in 1/64 of a pixel.
  constexpr double kFreeTypeUnit = 1.0 / 64;
  ShownHexView shown(Counting(256), {1400, 700});
  const qint64 lines = shown.view.Layout().LineCount();
  // A size of 0 keeps the control's own font. The other sizes replace its pixel size, and the next
  // Grab lays the lines out again.
  for (const int pixels : {0, 12, 24}) {
    if (pixels > 0) {
      QFont font = shown.view.font();
      font.setPixelSize(pixels);
      shown.view.setFont(font);
    }
    shown.Grab();
    const double pitch = shown.view.TextFont().Pitch();
    ASSERT_GT(pitch, 0) << pixels;
    ASSERT_GE(shown.view.Layout().FullLines(shown.view.viewport()->height()), lines) << pixels;
    for (qint64 line = 0; line < lines; ++line) {
      for (int column = 0; column < shown.view.ColumnCount(); ++column) {
        const TextLine* text = shown.view.CachedText(line, column);
        ASSERT_NE(text, nullptr) << pixels << " px, line " << line;
        const QList<QPointF> positions = text->Glyphs.positions();
        const QList<QPointF> advances =
            text->Glyphs.rawFont().advancesForGlyphIndexes(text->Glyphs.glyphIndexes());
        ASSERT_EQ(positions.size(), text->Text.size());
        ASSERT_EQ(advances.size(), text->Text.size());
        for (qsizetype i = 0; i < text->Text.size(); ++i) {
          const std::string where = std::to_string(pixels) + " px, line " + std::to_string(line) +
                                    ", column " + std::to_string(column) + ", '" +
                                    text->Text.mid(i, 1).toStdString() + "'";
          // Glyphs must sit exactly on multiples of the pitch. Only their advances, measured by
          // the font engine, may be off by one FreeType unit.
          EXPECT_DOUBLE_EQ(positions[i].x(), static_cast<double>(i) * pitch) << where;
          EXPECT_NEAR(advances[i].x(), pitch, kFreeTypeUnit) << where;
        }
      }
    }
  }
}

TEST(HexViewTest, EditsInEachColumnChangeTheCallersBytesInPlace) {
  struct Case {
    const char* name;
    int column;
    qint64 clicked;
    Nibble half;
    const char* typed;
    std::vector<std::pair<qint64, uint8_t>> bytes;
    qint64 caret_after;
  } cases[] = {
      {"two digits", kHex, 17, Nibble::High, "a5", {{17, 0xA5}}, 18},
      {"a low nibble", kHex, 3, Nibble::Low, "F", {{3, 0x0F}}, 4},
      {"across a line end", kHex, 15, Nibble::High, "1234", {{15, 0x12}, {16, 0x34}}, 17},
      {"no hex digit", kHex, 5, Nibble::High, "g-", {{5, 0x05}}, 5},
      // The caret stays on the last digit: each further digit replaces it.
      {"the document's last digit", kHex, 36, Nibble::High, "9876", {{36, 0x96}}, 36},
      {"characters", kText, 3, Nibble::High, "Hi!", {{3, 'H'}, {4, 'i'}, {5, '!'}}, 6},
      {"the last character", kText, 35, Nibble::High, "xyz", {{35, 'x'}, {36, 'z'}}, 36},
  };
  for (const Case& c : cases) {
    ShownHexView shown(Counting(37));
    const uint8_t* data = shown.bytes->data();
    QSignalSpy modified(&shown.document, &HexDocument::ModifiedChanged);
    shown.Click(c.column, c.clicked, c.half);
    ASSERT_EQ(shown.view.CaretIndex(), c.clicked) << c.name;
    ASSERT_EQ(shown.view.CaretColumn(), c.column) << c.name;
    QTest::keyClicks(&shown.view, c.typed);

    auto expected = Counting(37);
    for (const auto& [index, value] : c.bytes) expected[static_cast<size_t>(index)] = value;
    EXPECT_EQ(*shown.bytes, expected) << c.name;
    EXPECT_EQ(shown.bytes->data(), data) << c.name;
    // The document still hands out the very shared pointer the test created.
    EXPECT_EQ(shown.document.Buffer(), shown.bytes) << c.name;
    EXPECT_EQ(shown.bytes->size(), 37u) << c.name;
    EXPECT_EQ(shown.view.CaretIndex(), c.caret_after) << c.name;
    // ModifiedChanged fires once when any byte changed, and not at all for input that changed
    // nothing.
    EXPECT_EQ(modified.count(), expected == Counting(37) ? 0 : 1) << c.name;
  }
}

TEST(HexViewTest, AnEditShowsInBothColumnsAtOnce) {
  ShownHexView shown(Counting(37));
  shown.Grab();
  shown.Click(kText, 18);
  QTest::keyClicks(&shown.view, "A");
  shown.Grab();
  // Byte 18 (0x12) became 'A' (0x41). The hexadecimal text has the double blank after its eighth
  // byte, and the text column shows the control bytes 0x10 to 0x1F as '.'.
  EXPECT_EQ(shown.view.CachedText(1, kHex)->Text.toStdString(),
            "10 11 41 13 14 15 16 17  18 19 1A 1B 1C 1D 1E 1F");
  EXPECT_EQ(shown.view.CachedText(1, kText)->Text.toStdString(), "..A.............");
}

TEST(HexViewTest, TheCaretCannotLeaveTheDocument) {
  struct Case {
    qint64 from;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
  } at_the_ends[] = {
      {0, Qt::Key_Left, {}},
      {0, Qt::Key_Up, {}},
      {0, Qt::Key_PageUp, {}},
      {0, Qt::Key_Home, Qt::ControlModifier},
      {0, Qt::Key_Home, {}},
      {36, Qt::Key_Right, {}},
      {36, Qt::Key_Down, {}},
      {36, Qt::Key_PageDown, {}},
      {36, Qt::Key_End, {}},
      {36, Qt::Key_End, Qt::ControlModifier},
      {36, Qt::Key_Right, Qt::ShiftModifier},
  };
  ShownHexView shown(Counting(37));
  for (const Case& c : at_the_ends) {
    shown.view.SetCaret(c.from);
    QTest::keyClick(&shown.view, c.key, c.modifiers);
    EXPECT_EQ(shown.view.CaretIndex(), c.from) << "key " << c.key << " from " << c.from;
  }
  // SetCaret clamps out-of-range indices to the document's first and last byte.
  shown.view.SetCaret(-5);
  EXPECT_EQ(shown.view.CaretIndex(), 0);
  shown.view.SetCaret(1000);
  EXPECT_EQ(shown.view.CaretIndex(), 36);
  shown.Click(kHex, 36);
  // A click near the viewport's bottom-right corner, past the last line, resolves to the last
  // byte.
  QTest::mouseClick(
      shown.view.viewport(), Qt::LeftButton, {},
      QPoint(shown.view.viewport()->width() - 2, shown.view.viewport()->height() - 2));
  EXPECT_EQ(shown.view.CaretIndex(), 36);
}

TEST(HexViewTest, AKeyboardWalkFromTheFirstByteToTheLastAndBack) {
  // Far more lines than the viewport shows, and a short last line.
  constexpr qint64 kSize = 16 * 40 + 7;
  ShownHexView shown(Counting(kSize), {640, 160});
  QTest::keyClick(&shown.view, Qt::Key_Home, Qt::ControlModifier);
  for (qint64 expected = 1; expected < kSize; ++expected) {
    QTest::keyClick(&shown.view, Qt::Key_Right);
    ASSERT_EQ(shown.view.CaretIndex(), expected);
    ASSERT_TRUE(CaretVisible(shown.view)) << expected;
  }
  // After walking to the end, the view is scrolled as far as it goes: the vertical scrollbar's
  // value is the top line.
  EXPECT_EQ(shown.view.TopLine(), shown.view.verticalScrollBar()->maximum());
  for (qint64 expected = kSize - 2; expected >= 0; --expected) {
    QTest::keyClick(&shown.view, Qt::Key_Left);
    ASSERT_EQ(shown.view.CaretIndex(), expected);
    ASSERT_TRUE(CaretVisible(shown.view)) << expected;
  }
  EXPECT_EQ(shown.view.TopLine(), 0);

  // By lines and by pages: every stop is on the same place of its line, until the short last
  // line, whose last byte it ends on.
  shown.view.SetCaret(9);
  std::vector<qint64> down;
  for (int i = 0; i < 45; ++i) {
    QTest::keyClick(&shown.view, Qt::Key_Down);
    down.push_back(shown.view.CaretIndex());
    ASSERT_TRUE(CaretVisible(shown.view));
  }
  EXPECT_EQ(down[0], 25);
  EXPECT_EQ(down[38], 16 * 39 + 9);
  EXPECT_EQ(down[39], kSize - 1);
  EXPECT_EQ(down[44], kSize - 1);
  QTest::keyClick(&shown.view, Qt::Key_Home, Qt::ControlModifier);
  const int page = shown.view.Layout().FullLines(shown.view.viewport()->height());
  QTest::keyClick(&shown.view, Qt::Key_PageDown);
  // Page Down moves the caret down by one screen of whole lines and scrolls that screen into view.
  EXPECT_EQ(shown.view.CaretIndex(), 16 * page);
  EXPECT_EQ(shown.view.TopLine(), page);
  QTest::keyClick(&shown.view, Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(shown.view.CaretIndex(), kSize - 1);
  EXPECT_TRUE(CaretVisible(shown.view));
  QTest::keyClick(&shown.view, Qt::Key_PageUp);
  EXPECT_EQ(shown.view.CaretIndex(), kSize - 1 - 16 * page);
  EXPECT_TRUE(CaretVisible(shown.view));
}

TEST(HexViewTest, ANarrowViewScrollsSidewaysToTheCaret) {
  // At 260 pixels the columns cannot all fit, so a horizontal scrollbar must exist.
  ShownHexView shown(Counting(64), {260, 160});
  QScrollBar* sideways = shown.view.horizontalScrollBar();
  ASSERT_GT(sideways->maximum(), 0);
  // The caret counts as shown when its character's left and right edges both fall within the
  // scrolled horizontal range.
  const auto caret_shown = [&] {
    const HexLayout& layout = shown.view.Layout();
    const int byte = static_cast<int>(shown.view.CaretIndex() % HexLayout::kBytesPerLine);
    const double x = layout.CellX(shown.view.CaretColumn(), byte, shown.view.CaretNibble());
    return x >= sideways->value() &&
           x + layout.CharWidth <= sideways->value() + shown.view.viewport()->width();
  };
  QTest::keyClick(&shown.view, Qt::Key_End);
  EXPECT_GT(sideways->value(), 0);
  EXPECT_TRUE(caret_shown());
  QTest::keyClick(&shown.view, Qt::Key_Home);
  EXPECT_TRUE(caret_shown());
  // After Home, the view scrolls back far enough to show the hexadecimal column's start.
  EXPECT_LT(sideways->value(), shown.view.Layout().Columns[kHex].X);
}

TEST(HexViewTest, ShiftWithTheKeysAndTheMouseSelect) {
  ShownHexView shown(Counting(100));
  shown.view.SetCaret(5);
  QTest::keyClick(&shown.view, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(&shown.view, Qt::Key_Down, Qt::ShiftModifier);
  // The anchor stays at 5 while the caret moves to 6 and then 22. The range is ordered low to
  // high, so moving above the anchor to 0 gives {0, 5}.
  EXPECT_EQ(shown.view.Selection(), (ByteRange{5, 22}));
  QTest::keyClick(&shown.view, Qt::Key_Up, Qt::ShiftModifier);
  QTest::keyClick(&shown.view, Qt::Key_Home, Qt::ShiftModifier);
  EXPECT_EQ(shown.view.Selection(), (ByteRange{0, 5}));
  QTest::keyClick(&shown.view, Qt::Key_Right);
  EXPECT_FALSE(shown.view.Selection());

  // A drag selects from the pressed byte to the one under the pointer, in the pressed column.
  QTest::mousePress(shown.view.viewport(), Qt::LeftButton, {}, shown.PointOf(kText, 40));
  QTest::mouseMove(shown.view.viewport(), shown.PointOf(kText, 40));
  EXPECT_FALSE(shown.view.Selection());
  // Pressing and moving without leaving the pressed byte selects nothing. Only a move to another
  // byte starts a selection.
  QTest::mouseMove(shown.view.viewport(), shown.PointOf(kText, 27));
  EXPECT_EQ(shown.view.Selection(), (ByteRange{27, 40}));
  // Into the hexadecimal column: the text column's nearest byte, the line's first.
  QTest::mouseMove(shown.view.viewport(), shown.PointOf(kHex, 20));
  QTest::mouseRelease(shown.view.viewport(), Qt::LeftButton, {}, shown.PointOf(kHex, 20));
  EXPECT_EQ(shown.view.Selection(), (ByteRange{16, 40}));
  EXPECT_EQ(shown.view.CaretColumn(), kText);
  EXPECT_EQ(shown.view.CaretIndex(), 16);
  // A shift-click extends from the anchor, 40, to the clicked byte.
  shown.Click(kHex, 60, Nibble::High, Qt::ShiftModifier);
  EXPECT_EQ(shown.view.Selection(), (ByteRange{40, 60}));
  shown.Click(kHex, 61);
  EXPECT_FALSE(shown.view.Selection());

  // Typing replaces the byte under the caret and ends the selection; the rest stays.
  QTest::keyClick(&shown.view, Qt::Key_Right, Qt::ShiftModifier);
  // The caret stands on 62 after Shift+Right. "00" writes both digits of byte 62, so 0x3E becomes
  // 0x00, while byte 61 at the selection's start keeps its value.
  QTest::keyClicks(&shown.view, "00");
  EXPECT_FALSE(shown.view.Selection());
  EXPECT_EQ((*shown.bytes)[61], 61);
  EXPECT_EQ((*shown.bytes)[62], 0);
}

TEST(HexViewTest, TheWheelScrollsByLines) {
  ShownHexView shown(Counting(4096), {640, 160});
  const QPoint middle = shown.view.viewport()->rect().center();
  // One notch is 120 units of wheel delta, and a negative delta scrolls toward the document's end.
  const auto turn = [&](int notches) {
    QWheelEvent wheel(middle, shown.view.viewport()->mapToGlobal(middle), QPoint(),
                      QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
    QApplication::sendEvent(shown.view.viewport(), &wheel);
  };
  turn(-1);
  EXPECT_EQ(shown.view.TopLine(), QApplication::wheelScrollLines());
  turn(1);
  EXPECT_EQ(shown.view.TopLine(), 0);
  for (int i = 0; i < 100; ++i) turn(-1);
  // 4096 bytes make 256 lines. A hundred notches overshoot, so scrolling stops where the last line
  // is the last whole line shown.
  EXPECT_EQ(shown.view.TopLine(),
            256 - shown.view.Layout().FullLines(shown.view.viewport()->height()));
}

TEST(HexViewTest, OnlyTheVisibleLinesAreLaidOutAndKept) {
  // 1 << 20 bytes make 65536 lines, so caching every line would show up at once.
  ShownHexView shown(Counting(1 << 20));
  const int visible = shown.view.Layout().FullLines(shown.view.viewport()->height());
  shown.Grab();
  EXPECT_NE(shown.view.CachedText(visible - 1, kHex), nullptr);
  EXPECT_EQ(shown.view.CachedText(visible + 2, kHex), nullptr);
  QTest::keyClick(&shown.view, Qt::Key_End, Qt::ControlModifier);
  shown.Grab();
  const qint64 last = shown.view.Layout().LineCount() - 1;
  EXPECT_NE(shown.view.CachedText(last, kHex), nullptr);
  EXPECT_EQ(shown.view.CachedText(0, kHex), nullptr);
  EXPECT_EQ(shown.view.CachedText(last - visible - 1, kHex), nullptr);
}

TEST(HexViewTest, TheLastLineOfAnOddSizedDocumentEndsAtItsLastByte) {
  ShownHexView shown(Counting(37));
  const QImage image = shown.Grab();
  EXPECT_EQ(shown.view.CachedText(2, kHex)->Text.toStdString(), "20 21 22 23 24");
  // Bytes 0x20 to 0x24 are printable, so the text column shows them as themselves.
  EXPECT_EQ(shown.view.CachedText(2, kText)->Text.toStdString(), " !\"#$");
  EXPECT_EQ(shown.view.CachedText(3, kHex), nullptr);

  const HexLayout& layout = shown.view.Layout();
  const QColor base = shown.view.palette().color(QPalette::Base);
  const double y = 2 * layout.LineHeight;
  for (const int column : {kHex, kText}) {
    // Byte 4 of the last line must be painted. Everything from one pixel after its cell to the
    // column's end must be bare background.
    const auto [x, width] = layout.CellSpan(column, 4, 4);
    EXPECT_FALSE(Blank(image, QRectF(x, y, width, layout.LineHeight), base)) << column;
    const double after = x + width + 1;
    const double end = layout.Columns[static_cast<size_t>(column)].X +
                       layout.Columns[static_cast<size_t>(column)].Width;
    EXPECT_TRUE(Blank(image, QRectF(after, y, end - after, layout.LineHeight), base)) << column;
  }
  // Nothing below the last line, not even a label.
  EXPECT_TRUE(Blank(image,
                    QRectF(0, 3 * layout.LineHeight, layout.Columns[kHex].X - 2 * layout.CharWidth,
                           image.height() - 3 * layout.LineHeight),
                    base));
}

TEST(HexViewTest, AnEmptyOrAbsentDocumentShowsNothingAndTakesNoKey) {
  struct Case {
    const char* name;
    bool with_document;
  } cases[] = {{"empty", true}, {"absent", false}};
  for (const Case& c : cases) {
    // An empty vector makes an empty document. The absent case then removes the document entirely.
    ShownHexView shown({});
    if (!c.with_document) shown.view.SetDocument(nullptr);
    const QImage image = shown.Grab();
    EXPECT_TRUE(Blank(image, image.rect(), shown.view.palette().color(QPalette::Base))) << c.name;
    for (const Qt::Key key : {Qt::Key_Right, Qt::Key_End, Qt::Key_A, Qt::Key_5}) {
      // The event carries its key's text where keyToAscii gives one, so 'A' and '5' reach the view
      // as typed characters.
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier,
                      QTest::keyToAscii(key) ? QString(QChar(QTest::keyToAscii(key))) : QString());
      QApplication::sendEvent(&shown.view, &press);
      // An ignored key stays unaccepted and is free to propagate to the parent.
      EXPECT_FALSE(press.isAccepted()) << c.name << " key " << key;
    }
    QTest::mouseClick(shown.view.viewport(), Qt::LeftButton, {}, QPoint(100, 5));
    EXPECT_EQ(shown.view.CaretIndex(), 0) << c.name;
    EXPECT_FALSE(shown.view.Selection()) << c.name;
    EXPECT_EQ(shown.view.verticalScrollBar()->maximum(), 0) << c.name;
  }
}

TEST(HexViewTest, ADocumentDestroyedWhileShownLeavesAnEmptyView) {
  ShownHexView shown(Counting(64));
  auto other = std::make_shared<HexDocument::Bytes>(Counting(300));
  {
    // This document lives only in this block, so the view must notice its destruction at the
    // closing brace.
    HexDocument document(other);
    shown.view.SetDocument(&document);
    shown.view.SetCaret(200);
    shown.Grab();
  }
  EXPECT_EQ(shown.view.Document(), nullptr);
  EXPECT_EQ(shown.view.CaretIndex(), 0);
  const QImage image = shown.Grab();
  EXPECT_TRUE(Blank(image, image.rect(), shown.view.palette().color(QPalette::Base)));
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
  QApplication::sendEvent(&shown.view, &press);
  EXPECT_FALSE(press.isAccepted());
}

TEST(HexViewTest, TheCaretAndTheSelectionStandOutInThePalettesColours) {
  ShownHexView shown(Counting(64));
  const HexLayout& layout = shown.view.Layout();
  const QPalette palette = shown.view.palette();
  shown.Click(kHex, 20, Nibble::Low);
  QTest::keyClick(&shown.view, Qt::Key_Right, Qt::ShiftModifier);
  QTest::keyClick(&shown.view, Qt::Key_Right, Qt::ShiftModifier);
  // The caret started on byte 20's low digit and two Shift+Rights left it on byte 22.
  ASSERT_EQ(shown.view.Selection(), (ByteRange{20, 22}));
  const QImage image = shown.Grab();
  const auto colour_at = [&](int column, int byte, double dx) {
    return image.pixelColor(static_cast<int>(layout.CellX(column, byte) + dx),
                            layout.LineHeight + 1);
  };
  // The selected cells and the blanks between them carry the highlight, in both columns.
  EXPECT_EQ(colour_at(kHex, 4, 2.5 * layout.CharWidth), palette.color(QPalette::Highlight));
  EXPECT_EQ(colour_at(kText, 5, 1), palette.color(QPalette::Highlight));
  EXPECT_EQ(colour_at(kHex, 3, 1), palette.color(QPalette::Base));
  // The caret is a block of the text colour over the digit that the next key overwrites.
  EXPECT_EQ(colour_at(kHex, 6, 1), palette.color(QPalette::Text));
  // Byte 22's low digit, beside the caret, also carries the highlight, so the caret's byte is
  // painted as selected.
  EXPECT_EQ(colour_at(kHex, 6, layout.CharWidth + 1), palette.color(QPalette::Highlight));
}

}  // namespace
}  // namespace ostrella
