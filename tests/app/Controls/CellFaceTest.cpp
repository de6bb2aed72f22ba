#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <optional>

#include "app/Controls/CellFont.h"
#include "app/Controls/HexView.h"

namespace ostrella {
namespace {

QFont Face(const QStringList& families, QFont::StyleHint hint) {
  QFont font = QApplication::font();
  font.setFamilies(families);
  font.setStyleHint(hint);
  return font;
}

// The view's face: its family list wherever the machine resolves that to a face whose
// characters fill their cells, else the platform's fixed font at the size asked for; either way
// every character fills its cell.
TEST(CellFaceTest, ThePlatformFixedFontStandsInForAFaceThatMissesTheCells) {
  const QString fixed_family = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  const QStringList family_list{"Cascadia Code", "Consolas", "monospace"};
  if (CellFont::FitsCells(Face(family_list, QFont::Monospace))) {
    EXPECT_EQ(HexView::DefaultFont().families(), family_list);
  } else {
    EXPECT_EQ(HexView::DefaultFont().family(), fixed_family);
  }
  EXPECT_TRUE(CellFont::FitsCells(HexView::DefaultFont()));

  const QFont proportional = Face({"sans-serif"}, QFont::SansSerif);
  if (CellFont::FitsCells(proportional)) {
    GTEST_SKIP() << "no proportional face here: " << QFontInfo(proportional).family().toStdString();
  }
  QFont in_pixels = proportional;
  in_pixels.setPixelSize(17);
  QFont in_points = proportional;
  in_points.setPointSizeF(13.5);
  for (const QFont& preferred : {in_pixels, in_points}) {
    const QFont face = HexView::CellFaceFor(preferred);
    EXPECT_EQ(face.family(), fixed_family);
    EXPECT_EQ(face.pixelSize(), preferred.pixelSize());
    EXPECT_EQ(face.pointSizeF(), preferred.pointSizeF());
    EXPECT_TRUE(CellFont::FitsCells(face)) << QFontInfo(face).family().toStdString();
  }
}

}  // namespace
}  // namespace ostrella
