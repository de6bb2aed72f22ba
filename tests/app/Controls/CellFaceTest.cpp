#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <algorithm>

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

// A machine of named faces: the platform's fixed font is "Platform Mono" at a size of its own,
// the installed families are "A Mono", "B Mono" and "C Mono" in that order, and a font fills
// its cells when its family is one of `fitting`.
CellFaceSources Machine(const QStringList& fitting) {
  return {.PlatformFixed = [] { return QFont(QStringLiteral("Platform Mono"), 9); },
          .Families =
              [] {
                return QStringList{"A Mono", "B Mono", "C Mono"};
              },
          .FitsCells = [fitting](const QFont& font) { return fitting.contains(font.family()); }};
}

// Past the family list the view takes the platform's fixed font, then the first installed
// family, each at the size asked for, whichever first fills its cells; when none does it keeps
// the list, whose glyphs still stand each on its own cell.
TEST(CellFaceTest, StandInsComeInTheirOrderAtTheSizeAskedFor) {
  QFont in_pixels = Face({"List Mono"}, QFont::Monospace);
  in_pixels.setPixelSize(17);
  QFont in_points = Face({"List Mono"}, QFont::Monospace);
  in_points.setPointSizeF(13.5);
  const struct {
    const char* what;
    QStringList fitting;
    QString family;
  } cases[] = {
      {"the list fits", {"List Mono", "Platform Mono", "A Mono"}, "List Mono"},
      {"the platform's fixed font fits", {"Platform Mono", "A Mono"}, "Platform Mono"},
      {"installed families fit", {"B Mono", "C Mono"}, "B Mono"},
      {"nothing fits", {}, "List Mono"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const QFont& preferred : {in_pixels, in_points}) {
      const QFont face = HexView::CellFaceFor(preferred, Machine(c.fitting));
      EXPECT_EQ(face.family(), c.family);
      EXPECT_EQ(face.pixelSize(), preferred.pixelSize());
      EXPECT_EQ(face.pointSizeF(), preferred.pointSizeF());
    }
  }
}

TEST(CellFaceTest, TheInstalledFamiliesWriteLatinWithTheFixedPitchOnesFirst) {
  const QStringList families = CellFaceSources::Installed().Families();
  QStringList sorted = families;
  QStringList latin = QFontDatabase::families(QFontDatabase::Latin);
  std::sort(sorted.begin(), sorted.end());
  std::sort(latin.begin(), latin.end());
  EXPECT_EQ(sorted, latin);
  const auto first_proportional =
      std::find_if_not(families.begin(), families.end(),
                       [](const QString& family) { return QFontDatabase::isFixedPitch(family); });
  EXPECT_TRUE(std::none_of(first_proportional, families.end(), [](const QString& family) {
    return QFontDatabase::isFixedPitch(family);
  }));
}

// On this machine's fonts, whatever they are: the view's face keeps the family list wherever
// that fills its cells, and every character fills its cell in the face it takes.
TEST(CellFaceTest, OnThisMachineEveryCharacterFillsItsCell) {
  const QStringList family_list{"Cascadia Code", "Consolas", "monospace"};
  if (CellFont::FitsCells(Face(family_list, QFont::Monospace))) {
    EXPECT_EQ(HexView::DefaultFont().families(), family_list);
  }
  EXPECT_TRUE(CellFont::FitsCells(HexView::DefaultFont()));

  QFont proportional = Face({"sans-serif"}, QFont::SansSerif);
  if (CellFont::FitsCells(proportional)) {
    GTEST_SKIP() << "no proportional face here: " << QFontInfo(proportional).family().toStdString();
  }
  proportional.setPixelSize(17);
  const QFont face = HexView::CellFaceFor(proportional);
  EXPECT_TRUE(CellFont::FitsCells(face)) << QFontInfo(face).family().toStdString();
  EXPECT_EQ(face.pixelSize(), 17);
}

}  // namespace
}  // namespace ostrella
