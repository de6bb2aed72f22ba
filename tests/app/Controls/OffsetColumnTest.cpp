/*
 * These tests check CustomOffsetColumn, which labels each line with a base address plus the line's
 * offset. A label is written in hexadecimal with at least eight digits, in either case, and ends
 * in a colon. Labels are formed only once the column belongs to a view. The view sizes the offset
 * column to fit the label, and changing the base or case relabels the shown lines straight away.
 * The checks compare label text from CreateTextLine, measured widths, and the pixels the viewport
 * draws.
 */
#include "app/Controls/CustomOffsetColumn.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <cmath>

#include "app/Controls/HexView.h"
#include "core/Utils/Exceptions.h"
#include "tests/app/Controls/ShownHexView.h"

namespace ostrella {
namespace {

QString LabelOf(const HexViewColumn& column, quint64 offset) {
  // BytesLine describes a line starting at that offset with 16 bytes. Only the resulting label's
  // text is compared.
  return column.CreateTextLine(BytesLine{offset, 16}).Text;
}

TEST(CustomOffsetColumnTest, LabelsAreBasePlusOffsetInAtLeastEightDigits) {
  HexView view;
  auto* column = view.AddColumn(std::make_unique<CustomOffsetColumn>());
  // A new column starts uppercase with base 0.
  EXPECT_TRUE(column->IsUppercase());
  EXPECT_EQ(column->BaseAddress(), 0u);
  struct Case {
    quint64 base;
    bool uppercase;
    quint64 offset;
    const char* label;
  } cases[] = {
      {0, true, 0, "00000000:"},
      {0x08000000, true, 16, "08000010:"},
      {0xABCDEF00, true, 0x10, "ABCDEF10:"},
      {0xABCDEF00, false, 0x10, "abcdef10:"},
      {0xFFFFFFF0, true, 0x10, "100000000:"},
      {0x12345678ABull, false, 0x30, "12345678db:"},
      {0xFFFFFFFFFFFFFFF0ull, true, 0x20, "00000010:"},  // wraps past 2^64
      {0xFFFFFFFFFFFFFFF0ull, true, 0x0, "FFFFFFFFFFFFFFF0:"},
  };
  for (const Case& c : cases) {
    column->SetBaseAddress(c.base);
    column->SetIsUppercase(c.uppercase);
    EXPECT_EQ(LabelOf(*column, c.offset), c.label) << std::hex << c.base << "+" << c.offset;
  }
}

TEST(CustomOffsetColumnTest, AColumnOfNoViewFormsNoLabel) {
  CustomOffsetColumn column;
  column.SetBaseAddress(0x08000000);  // no view to relabel: nothing else happens
  EXPECT_EQ(column.BaseAddress(), 0x08000000u);
  try {
    // A column that no view owns throws when asked for a label.
    column.CreateTextLine(BytesLine{0, 16});
    ADD_FAILURE() << "a label was formed without a view";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.Message(), GenericExceptionText("InvalidOperationException"));
  }
  // The overload taking ready-made text returns an empty optional instead of throwing.
  EXPECT_FALSE(column.CreateTextLine(QStringLiteral("08000000:")).has_value());
}

TEST(CustomOffsetColumnTest, AnAddressPastFourGibibytesIsWiderThanTheColumnAndNeverCut) {
  std::vector<uint8_t> content(64);
  ShownHexView shown(content);
  // The column's Width() is checked against the measured width of a typical eight-digit label,
  // within half a pixel.
  const double measured = shown.offset->Width();
  const auto eight_digits = shown.offset->CreateTextLine(QStringLiteral("08000010:"));
  ASSERT_TRUE(eight_digits);
  EXPECT_NEAR(eight_digits->Width, measured, 0.5);

  shown.offset->SetBaseAddress(0xFFFFFFF0);
  const TextLine wide = shown.offset->CreateTextLine(BytesLine{16, 16});
  EXPECT_EQ(wide.Text, "100000000:");
  EXPECT_GT(wide.Width, measured);
  // The view gives the label room: the bytes start after its last digit.
  const HexLayout& layout = shown.view.Layout();
  // The layout widens the offset column for the nine-digit label, and the hexadecimal column
  // starts beyond it.
  EXPECT_GE(layout.Columns[ShownHexView::kOffset].Width, wide.Width);
  EXPECT_GT(layout.Columns[ShownHexView::kHex].X,
            layout.Columns[ShownHexView::kOffset].X + wide.Width);
}

// The label of a shown line as the viewport drew it, against the same text laid out by the
// column and drawn alone at the same place.
bool LabelDrawnAt(ShownHexView& shown, qint64 line, const QString& label) {
  const QImage drawn = shown.Grab();
  const HexLayout& layout = shown.view.Layout();
  const auto text = shown.offset->CreateTextLine(label);
  // The row is taken relative to TopLine, so the line must be on screen for the comparison to mean
  // anything.
  const QPointF at(layout.Columns[ShownHexView::kOffset].X,
                   static_cast<double>((line - shown.view.TopLine()) * layout.LineHeight));
  // The expected image is the label drawn alone on the Base colour, with the column's own
  // foreground pen.
  QImage expected(drawn.size(), QImage::Format_RGB32);
  expected.fill(shown.view.palette().color(QPalette::Base));
  {
    QPainter painter(&expected);
    painter.setPen(shown.offset->Foreground(shown.view.palette()));
    painter.drawGlyphRun(at, text->Glyphs);
  }
  // Only the label's own rectangle is compared, with its width rounded up to whole pixels.
  const QRect area(static_cast<int>(at.x()), static_cast<int>(at.y()),
                   static_cast<int>(std::ceil(text->Width)), layout.LineHeight);
  return drawn.copy(area) == expected.copy(area);
}

TEST(CustomOffsetColumnTest, ChangingTheBaseRelabelsEveryVisibleLineAtOnce) {
  ShownHexView shown(Counting(4096));
  const int visible = shown.view.Layout().FullLines(shown.view.viewport()->height());
  ASSERT_GT(visible, 3);
  shown.Grab();
  EXPECT_EQ(shown.view.CachedText(1, ShownHexView::kOffset)->Text, "00000010:");
  EXPECT_TRUE(LabelDrawnAt(shown, 1, "00000010:"));

  // A new base must drop every visible line's cached label before the next paint, so that no old
  // label is drawn.
  shown.offset->SetBaseAddress(0x08000000);
  for (qint64 line = 0; line < visible; ++line) {
    EXPECT_EQ(shown.view.CachedText(line, ShownHexView::kOffset), nullptr) << line;
  }
  shown.Grab();
  for (qint64 line = 0; line < visible; ++line) {
    EXPECT_EQ(shown.view.CachedText(line, ShownHexView::kOffset)->Text,
              QString::asprintf("%08llX:", 0x08000000ull + 16 * line))
        << line;
  }
  EXPECT_TRUE(LabelDrawnAt(shown, 1, "08000010:"));
  EXPECT_FALSE(LabelDrawnAt(shown, 1, "00000010:"));

  shown.offset->SetIsUppercase(false);
  shown.offset->SetBaseAddress(0xABCDEF00);
  // 0xABCDEF00 + 2 × 16 = 0xABCDEF20, now in lowercase.
  EXPECT_TRUE(LabelDrawnAt(shown, 2, "abcdef20:"));
}

}  // namespace
}  // namespace ostrella
