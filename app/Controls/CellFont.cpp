/*
 * Lays column text out without shaping. The constructor resolves the glyph index of each ASCII
 * code once and precomputes glyph positions for every line length up to kHexChars. Lay then only
 * fills a glyph run from those tables. PitchOf and FitsCells are static checks; HexView uses
 * FitsCells when it chooses a face.
 */
#include "app/Controls/CellFont.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <algorithm>

#include "app/Controls/HexLayout.h"

namespace ostrella {

namespace {

// The characters that a column can show: the text column shows every printable byte as itself.
constexpr char16_t kFirstPrintable = 0x20;
constexpr char16_t kLastPrintable = 0x7E;

}  // namespace

CellFont::CellFont(const QFont& font)
    : raw_(QRawFont::fromFont(font)),
      pitch_(PitchOf(font)),
      ascent_(QFontMetricsF(font).ascent()),
      line_height_(QFontMetrics(font).lineSpacing()) {
  // Codes below 0x20 stay blanks, so their table entries hold the space glyph's index.
  QString ascii(static_cast<int>(ascii_.size()), u' ');
  for (int c = 0x20; c < static_cast<int>(ascii_.size()); ++c) ascii[c] = QChar(c);
  const QList<quint32> glyphs = raw_.glyphIndexesForString(ascii);
  // If the font returns fewer indexes than characters, the missing entries keep their zero initial
  // value.
  std::copy_n(glyphs.begin(), std::min<qsizetype>(glyphs.size(), ascii.size()), ascii_.begin());
  positions_.reserve(HexLayout::kHexChars + 1);
  for (qsizetype length = 0; length <= HexLayout::kHexChars; ++length) {
    positions_.push_back(PositionsOf(length));
  }
}

double CellFont::PitchOf(const QFont& font) {
  // kHexChars is 48: if 48 digits measure 374.4 px, the pitch is 7.8 px.
  return QFontMetricsF(font).horizontalAdvance(QString(HexLayout::kHexChars, u'0')) /
         HexLayout::kHexChars;
}

bool CellFont::FitsCells(const QFont& font) {
  QString printable;
  for (char16_t c = kFirstPrintable; c <= kLastPrintable; ++c) printable.append(QChar(c));
  const QRawFont raw = QRawFont::fromFont(font);
  const QList<QPointF> advances = raw.advancesForGlyphIndexes(raw.glyphIndexesForString(printable));
  // A result with other than one advance per character counts as not fitting.
  return advances.size() == printable.size() &&
         std::all_of(advances.begin(), advances.end(),
                     [&](QPointF advance) { return advance.x() == advances.front().x(); });
}

TextLine CellFont::Lay(const QString& text) const {
  const qsizetype length = text.size();
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 128; });
  QList<quint32> glyphs;
  if (ascii) {
    glyphs.resize(length);
    for (qsizetype i = 0; i < length; ++i) glyphs[i] = ascii_[text[i].unicode()];
  } else {
    // resize keeps exactly one glyph per UTF-16 unit, padding with index 0 or cutting any extra
    // glyphs.
    glyphs = raw_.glyphIndexesForString(text);
    glyphs.resize(length);
  }
  TextLine line;
  line.Text = text;
  line.Width = static_cast<double>(length) * pitch_;
  line.Glyphs.setRawFont(raw_);
  line.Glyphs.setGlyphIndexes(glyphs);
  // Lengths up to kHexChars share the cached positions. Longer texts, such as a widened offset
  // label, get theirs computed on each call.
  line.Glyphs.setPositions(length < static_cast<qsizetype>(positions_.size())
                               ? positions_[static_cast<size_t>(length)]
                               : PositionsOf(length));
  line.Glyphs.setBoundingRect(QRectF(0, 0, line.Width, line_height_));
  return line;
}

QList<QPointF> CellFont::PositionsOf(qsizetype length) const {
  QList<QPointF> positions(length);
  for (qsizetype i = 0; i < length; ++i) {
    // Each glyph sits on the baseline, ascent_ below the line's top, and i pitches from its left
    // edge. With a pitch of 7.8 the fourth glyph starts at 23.4.
    positions[i] = QPointF(static_cast<double>(i) * pitch_, ascent_);
  }
  return positions;
}

}  // namespace ostrella
