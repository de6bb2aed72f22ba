#pragma once

#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QPointF>
#include <QRawFont>
#include <QString>
#include <array>
#include <vector>

namespace ostrella {

// One line of a column, laid out once and drawn many times: its text and the glyphs that show
// it, each character in a cell of the font's pitch. No shaping: a ligature or kerning pair of
// the font (Cascadia Code has many) can never move a byte's character out of its cell.
struct TextLine {
  QString Text;
  QGlyphRun Glyphs;
  // The cells the text takes.
  double Width = 0;
};

// A fixed-pitch font as the hex view lays text out in it: the glyphs of ASCII looked up once,
// a pitch measured over a whole line of digits, the line height of the font.
class CellFont {
 public:
  explicit CellFont(const QFont& font);

  // The advance of one character, measured over a line of digits so that the cells fall
  // where the font's own advances would put them even when one advance is fractional.
  static double PitchOf(const QFont& font);
  // Whether every character the view draws (printable ASCII, the hexadecimal digits among them)
  // advances by one and the same width in the font, so that each glyph fills exactly its cell
  // and none reaches into the next. A face can be so without being marked fixed-pitch: fontconfig
  // does not mark Noto Sans Mono.
  static bool FitsCells(const QFont& font);

  double Pitch() const { return pitch_; }
  int LineHeight() const { return line_height_; }
  // Lays a text out from its top-left corner, one cell a UTF-16 unit.
  TextLine Lay(const QString& text) const;

 private:
  QList<QPointF> PositionsOf(qsizetype length) const;

  QRawFont raw_;
  std::array<quint32, 128> ascii_{};
  double pitch_ = 0;
  double ascent_ = 0;
  int line_height_ = 0;
  // The glyph positions of a text of each length up to the longest line of a column, shared by
  // every line of that length: they depend on nothing else.
  std::vector<QList<QPointF>> positions_;
};

}  // namespace ostrella
