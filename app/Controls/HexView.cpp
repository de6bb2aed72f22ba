/*
 * A scrollable hex editor widget. It owns its columns, shows a HexDocument it does not own, and
 * turns key and mouse events into caret moves and byte writes on that document. InvalidateArrange
 * rebuilds the HexLayout and the scroll ranges from the font, the columns and the document size,
 * and has to run after any of them changes. Painting lays each visible line out once through the
 * columns' CreateTextLine and caches the result in lines_ by line number. After each paint the
 * cache is pruned to the viewport. The vertical scroll bar's value is the top line's number.
 */
#include "app/Controls/HexView.h"

#include <QApplication>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "app/Controls/BlendColour.h"

namespace ostrella {

namespace {

// Gives the value 0 to 15 of a hexadecimal digit in either case, and -1 for any other character,
// which Type then rejects.
int HexDigitValue(QChar ch) {
  const char16_t c = ch.unicode();
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool IsPrintableAscii(QChar ch) { return ch.unicode() >= 0x20 && ch.unicode() <= 0x7E; }

// A one-pixel frame drawn inside a cell, so that neighbouring cells never share its edges.
QRectF InnerFrame(const QRectF& cell) { return cell.adjusted(0.5, 0.5, -0.5, -0.5); }

}  // namespace

// The parts of a paint that are the same for every line, gathered once per paintEvent instead of
// once per line.
struct HexView::LinePaint {
  bool Focused = false;
  QColor Text;
  QColor Base;
  QColor Highlight;
  QColor HighlightedText;
  std::optional<ByteRange> Selection;
  // Each column's text colour, in the order of the columns.
  std::vector<QColor> Foregrounds;
};

// Delegates with DefaultFont, which has already fallen back to a face whose glyphs fit their
// cells.
HexView::HexView(QWidget* parent) : HexView(DefaultFont(), parent) {}

HexView::HexView(const QFont& font, QWidget* parent)
    : QAbstractScrollArea(parent), text_font_(font) {
  setFont(font);
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setBackgroundRole(QPalette::Base);
  // Every paint covers its whole exposed area, so Qt need not clear it first.
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setCursor(Qt::IBeamCursor);
  // One step of the vertical bar is one line, since its value counts lines.
  verticalScrollBar()->setSingleStep(1);
  // Sets up the layout and the scroll ranges even before any document or column is set.
  InvalidateArrange();
}

HexView::~HexView() = default;

QFont HexView::DefaultFont() {
  QFont font = QApplication::font();
  font.setFamilies(
      {QStringLiteral("Cascadia Code"), QStringLiteral("Consolas"), QStringLiteral("monospace")});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  // The preferred families may not fit cells on this machine; CellFaceFor then picks another face
  // at the same size.
  return CellFaceFor(font);
}

CellFaceSources CellFaceSources::Installed() {
  return {
      .PlatformFixed = [] { return QFontDatabase::systemFont(QFontDatabase::FixedFont); },
      .Families =
          [] {
            QStringList families = QFontDatabase::families(QFontDatabase::Latin);
            // Moves fixed-pitch families to the front and otherwise keeps their order, so
            // CellFaceFor tries them first.
            std::stable_partition(families.begin(), families.end(), [](const QString& family) {
              return QFontDatabase::isFixedPitch(family);
            });
            return families;
          },
      .FitsCells = &CellFont::FitsCells,
  };
}

QFont HexView::CellFaceFor(const QFont& preferred, const CellFaceSources& sources) {
  // Tries, in order: the preferred font, then the platform's fixed font at the preferred size,
  // then each installed family with the preferred font's other properties. It returns the
  // preferred font when none of them fits.
  if (sources.FitsCells(preferred)) return preferred;
  // On Linux without a desktop theme the platform's fixed font is the same "monospace" alias
  // that ends the family list: it may well be the face that just missed, so the installed
  // families come after it.
  QFont fixed = sources.PlatformFixed();
  // The size is copied in the unit it was given in; pixelSize is not positive when the size was
  // set in points.
  if (preferred.pixelSize() > 0) {
    fixed.setPixelSize(preferred.pixelSize());
  } else {
    fixed.setPointSizeF(preferred.pointSizeF());
  }
  if (sources.FitsCells(fixed)) return fixed;
  for (const QString& family : sources.Families()) {
    QFont face = preferred;
    face.setFamilies({family});
    if (sources.FitsCells(face)) return face;
  }
  return preferred;
}

void HexView::SetDocument(HexDocument* document) {
  if (document_ == document) return;
  // Drops every connection from the old document to this view, including the one for destroyed.
  if (document_) disconnect(document_, nullptr, this, nullptr);
  document_ = document;
  if (document != nullptr) {
    connect(document, &HexDocument::BytesChanged, this, &HexView::OnBytesChanged);
    connect(document, &QObject::destroyed, this, &HexView::OnDocumentDestroyed);
  }
  // Caret, selection and cached lines belonged to the old document, and both bars go back to the
  // top-left.
  ResetCaret();
  InvalidateVisualLines();
  InvalidateArrange();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
}

void HexView::Adopt(std::unique_ptr<HexViewColumn> column) {
  // Gives the column its view before anything asks it for text.
  column->view_ = this;
  columns_.push_back(std::move(column));
  // While no column has cells, caret_column_ stays 0. The first column with cells that arrives
  // after a column without them takes the caret.
  if (Column(caret_column_)->Cells() == CellKind::None) caret_column_ = FirstCellColumn();
  // A new column changes every line's texts and every later column's place.
  InvalidateVisualLines();
  InvalidateArrange();
}

void HexView::InvalidateVisualLines() {
  lines_.clear();
  viewport()->update();
}

void HexView::InvalidateArrange() {
  const qint64 size = DocumentSize();
  // The document's lines, before the columns have their places.
  HexLayout lines;
  lines.Size = size;
  std::vector<HexLayout::Column> columns;
  for (const auto& column : columns_) {
    double width = column->Width();
    // Cells always fit their column; a label longer than the column measures (an address past
    // 0xFFFFFFFF) stands whole: the column widens to the widest of the first and last lines',
    // which bound them all.
    if (column->Cells() == CellKind::None && lines.LineCount() > 0) {
      for (const qint64 line : {qint64{0}, lines.LineCount() - 1}) {
        width = std::max(width, column->CreateTextLine(lines.LineBytes(line)).Width);
      }
    }
    columns.push_back({column->Cells(), 0, width});
  }
  // Arrange gets the widened label width, so every column after the offset column shifts with it.
  layout_ = HexLayout::Arrange(size, text_font_.Pitch(), text_font_.LineHeight(), columns);

  const int full = layout_.FullLines(viewport()->height());
  // With 100 lines and 13 full lines, the top line is at most 87, which puts the last line at the
  // bottom. The range is capped at INT_MAX because the bar holds an int.
  const qint64 max_top = std::max<qint64>(0, layout_.LineCount() - full);
  verticalScrollBar()->setRange(0, static_cast<int>(std::min<qint64>(max_top, INT_MAX)));
  verticalScrollBar()->setPageStep(full);
  const int content_width = static_cast<int>(std::ceil(layout_.Width()));
  // The horizontal range is in pixels: only the part of the content wider than the viewport.
  horizontalScrollBar()->setRange(0, std::max(0, content_width - viewport()->width()));
  horizontalScrollBar()->setPageStep(viewport()->width());
  horizontalScrollBar()->setSingleStep(std::max(1, static_cast<int>(layout_.CharWidth)));
  viewport()->update();
}

// Only reads the cache. It gives nullptr for a line not laid out since the last invalidation, or
// for a column past the line's texts.
const TextLine* HexView::CachedText(qint64 line, int column) const {
  const auto found = lines_.find(line);
  if (found == lines_.end() || column < 0 || column >= static_cast<int>(found->second.size())) {
    return nullptr;
  }
  return &found->second[static_cast<size_t>(column)];
}

qint64 HexView::TopLine() const { return verticalScrollBar()->value(); }

void HexView::SetCaret(qint64 index) {
  // On an empty document this does nothing. Otherwise it clears any selection and puts the caret
  // on the high nibble.
  if (!HasBytes()) return;
  MoveCaretTo(index, Nibble::High, false);
}

std::optional<ByteRange> HexView::Selection() const {
  if (!selecting_ || !HasBytes()) return std::nullopt;
  // The range runs between anchor and caret, whichever way the selection grew, with both ends
  // included.
  return ByteRange{std::min(anchor_, caret_), std::max(anchor_, caret_)};
}

QSize HexView::sizeHint() const {
  const int frame = 2 * frameWidth();
  // Wide enough for the whole content plus a vertical bar, and twenty lines high.
  return {static_cast<int>(std::ceil(layout_.Width())) + verticalScrollBar()->sizeHint().width() +
              frame,
          20 * layout_.LineHeight + frame};
}

bool HexView::HasBytes() const { return DocumentSize() > 0; }

qint64 HexView::DocumentSize() const { return document_ ? document_->Size() : 0; }

int HexView::FirstCellColumn() const {
  for (int i = 0; i < ColumnCount(); ++i) {
    if (Column(i)->Cells() != CellKind::None) return i;
  }
  // When no column has cells this gives 0. Type then meets CellKind::None and writes nothing.
  return 0;
}

void HexView::ResetCaret() {
  caret_ = 0;
  nibble_ = Nibble::High;
  anchor_ = 0;
  selecting_ = false;
  drag_column_.reset();
  caret_column_ = FirstCellColumn();
}

// Lays a line out through every column on first use and stores it in lines_; a cached entry is
// returned as it is. The returned reference points into lines_, so it must not be used after
// lines_ is erased or cleared.
const HexView::LineTexts& HexView::TextsOf(qint64 line) {
  const auto found = lines_.find(line);
  if (found != lines_.end()) return found->second;
  const BytesLine bytes = layout_.LineBytes(line);
  LineTexts texts;
  texts.reserve(columns_.size());
  for (const auto& column : columns_) texts.push_back(column->CreateTextLine(bytes));
  return lines_.emplace(line, std::move(texts)).first->second;
}

void HexView::DropCachedLines(qint64 from, qint64 to) {
  for (qint64 line = from; line <= to; ++line) lines_.erase(line);
}

void HexView::OnBytesChanged(qint64 from, qint64 to) {
  // When the changed range spans at least as many bytes as the cached lines hold, clearing
  // everything is cheaper than erasing line by line. With 3 cached lines, an edit with to - from
  // of 48 or more clears the cache, while a one-byte edit drops only its own line.
  if (to - from >= static_cast<qint64>(lines_.size()) * HexLayout::kBytesPerLine) {
    lines_.clear();
  } else {
    DropCachedLines(layout_.LineOf(from), layout_.LineOf(to));
  }
  viewport()->update();
}

void HexView::OnDocumentDestroyed() {
  // Resets caret, cache and layout as a new document would.
  ResetCaret();
  InvalidateVisualLines();
  InvalidateArrange();
}

void HexView::paintEvent(QPaintEvent* event) {
  QPainter painter(viewport());
  const QRect exposed = event->rect();
  // The whole exposed area is filled first, as WA_OpaquePaintEvent requires, even when there is
  // nothing else to draw.
  painter.fillRect(exposed, palette().color(QPalette::Base));
  if (!HasBytes() || columns_.empty()) return;

  const int line_height = layout_.LineHeight;
  const qint64 top = TopLine();
  // Rows are viewport rows, and adding the top line gives document lines. At 18 px per line, an
  // exposed y range of 40 to 100 paints rows 2 to 5.
  const int first_row = std::max(0, exposed.top() / line_height);
  const int last_row = exposed.bottom() / line_height;
  const qint64 line_count = layout_.LineCount();
  const QPalette& colours = palette();
  const bool focused = hasFocus();
  // Without focus the colours come from the inactive group.
  const QPalette::ColorGroup group = focused ? QPalette::Active : QPalette::Inactive;
  std::vector<QColor> foregrounds;
  for (const auto& column : columns_) foregrounds.push_back(column->Foreground(colours));
  const LinePaint paint{.Focused = focused,
                        .Text = colours.color(group, QPalette::Text),
                        .Base = colours.color(group, QPalette::Base),
                        .Highlight = colours.color(group, QPalette::Highlight),
                        .HighlightedText = colours.color(group, QPalette::HighlightedText),
                        .Selection = Selection(),
                        .Foregrounds = std::move(foregrounds)};
  // Shifts the painter by the horizontal scroll, so x values in content coordinates draw as they
  // are.
  painter.translate(-horizontalScrollBar()->value(), 0);
  for (int row = first_row; row <= last_row && top + row < line_count; ++row) {
    PaintLine(painter, paint, top + row, static_cast<double>(row) * line_height);
  }

  // Rules between the columns, down to the last line.
  const double bottom =
      std::min<double>(exposed.bottom() + 1, static_cast<double>(line_count - top) * line_height);
  painter.setPen(
      BlendColour(palette().color(QPalette::Base), palette().color(QPalette::Text), 0.2));
  for (size_t i = 1; i < layout_.Columns.size(); ++i) {
    // Each rule sits in the middle of the gap before a column. It is floored and moved half a
    // pixel so the one-pixel line covers a single pixel column.
    const double x = std::floor(layout_.Columns[i].X - layout_.Gap() / 2) + 0.5;
    painter.drawLine(QPointF(x, exposed.top()), QPointF(x, bottom));
  }

  // Keep only what the viewport shows: the cache never grows with the document.
  const qint64 last_visible = top + viewport()->height() / line_height;
  // Runs after painting, so the lines just drawn stay. Lines from the top to the partly shown
  // bottom line survive.
  std::erase_if(lines_,
                [&](const auto& entry) { return entry.first < top || entry.first > last_visible; });
}

void HexView::PaintLine(QPainter& painter, const LinePaint& paint, qint64 line, double y) {
  const LineTexts& texts = TextsOf(line);
  const qint64 start = layout_.LineStart(line);
  const int count = layout_.BytesOnLine(line);
  const double char_width = layout_.CharWidth;
  const double line_height = layout_.LineHeight;

  std::optional<std::pair<int, int>> selected;
  // Clips the selection to this line as byte positions within it; none when the selection misses
  // the line.
  if (const auto& selection = paint.Selection;
      selection && selection->First < start + count && selection->Last >= start) {
    selected = {static_cast<int>(std::max(selection->First, start) - start),
                static_cast<int>(std::min(selection->Last, start + count - 1) - start)};
  }
  const bool caret_here = layout_.LineOf(caret_) == line;
  // Only meaningful when caret_here is true.
  const int caret_byte = static_cast<int>(caret_ - start);

  // Parts of the line drawn again in another colour over their own background.
  struct Overlay {
    QRectF Area;
    QColor Pen;
    size_t Column;
  };
  // Highlights and the caret block are filled before the glyphs are drawn. The glyphs are then
  // drawn again in the contrasting colour, clipped to each area.
  std::vector<Overlay> overlays;
  std::vector<QRectF> frames;
  for (size_t c = 0; c < layout_.Columns.size(); ++c) {
    const HexLayout::Column& column = layout_.Columns[c];
    // Columns without cells get neither selection nor caret.
    if (column.Cells == CellKind::None) continue;
    const int index = static_cast<int>(c);
    if (selected) {
      const auto [x, width] = layout_.CellSpan(index, selected->first, selected->second);
      const QRectF area(x, y, width, line_height);
      painter.fillRect(area, paint.Highlight);
      overlays.push_back({area, paint.HighlightedText, c});
    }
    if (!caret_here) continue;
    // Only the focused caret column shows a solid block. Unfocused, and in the other cell columns,
    // the caret byte gets a frame instead.
    if (index == caret_column_ && paint.Focused) {
      // A block over the digit or character that the next key overwrites.
      const Nibble half = column.Cells == CellKind::Hex ? nibble_ : Nibble::High;
      const QRectF block(layout_.CellX(index, caret_byte, half), y, char_width, line_height);
      painter.fillRect(block, paint.Text);
      overlays.push_back({block, paint.Base, c});
    } else {
      const auto [x, width] = layout_.CellSpan(index, caret_byte, caret_byte);
      frames.emplace_back(x, y, width, line_height);
    }
  }

  // texts has one entry per column, in the same order as layout_.Columns and Foregrounds.
  for (size_t c = 0; c < texts.size(); ++c) {
    painter.setPen(paint.Foregrounds[c]);
    painter.drawGlyphRun(QPointF(layout_.Columns[c].X, y), texts[c].Glyphs);
  }
  for (const Overlay& overlay : overlays) {
    painter.save();
    painter.setClipRect(overlay.Area);
    painter.setPen(overlay.Pen);
    painter.drawGlyphRun(QPointF(layout_.Columns[overlay.Column].X, y),
                         texts[overlay.Column].Glyphs);
    painter.restore();
  }
  painter.setPen(paint.Text);
  // Frames are drawn last, over the glyphs, in the text colour.
  for (const QRectF& frame : frames) painter.drawRect(InnerFrame(frame));
}

void HexView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  InvalidateArrange();
}

void HexView::changeEvent(QEvent* event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    // A new font changes glyphs, pitch and line height, so both the cache and the layout are
    // rebuilt.
    text_font_ = CellFont(font());
    InvalidateVisualLines();
    InvalidateArrange();
  } else if (event->type() == QEvent::PaletteChange) {
    // The palette only affects colours, which are read at paint time.
    viewport()->update();
  }
}

void HexView::focusInEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusInEvent(event);
  // Focus switches the caret between block and frame and changes the colour group, so the view
  // repaints.
  viewport()->update();
}

void HexView::focusOutEvent(QFocusEvent* event) {
  QAbstractScrollArea::focusOutEvent(event);
  viewport()->update();
}

// Paints read the scroll bars' values directly, so scrolling only needs a repaint; no pixels are
// moved.
void HexView::scrollContentsBy(int, int) { viewport()->update(); }

void HexView::keyPressEvent(QKeyEvent* event) {
  if (HasBytes() && (Navigate(*event) || Type(*event))) {
    event->accept();
    return;
  }
  // An ignored key event goes on to the parent widget.
  event->ignore();
}

bool HexView::Navigate(const QKeyEvent& event) {
  const bool control = event.modifiers().testFlag(Qt::ControlModifier);
  std::optional<CaretMove> move;
  switch (event.key()) {
    case Qt::Key_Left:
      move = CaretMove::Left;
      break;
    case Qt::Key_Right:
      move = CaretMove::Right;
      break;
    case Qt::Key_Up:
      move = CaretMove::Up;
      break;
    case Qt::Key_Down:
      move = CaretMove::Down;
      break;
    case Qt::Key_PageUp:
      move = CaretMove::PageUp;
      break;
    case Qt::Key_PageDown:
      move = CaretMove::PageDown;
      break;
    case Qt::Key_Home:
      move = control ? CaretMove::DocumentStart : CaretMove::LineStart;
      break;
    case Qt::Key_End:
      move = control ? CaretMove::DocumentEnd : CaretMove::LineEnd;
      break;
    default:
      return false;
  }
  const int page = layout_.FullLines(viewport()->height());
  // A page key turns the page as well, so the caret keeps its place on the screen.
  if (move == CaretMove::PageUp) verticalScrollBar()->setValue(verticalScrollBar()->value() - page);
  if (move == CaretMove::PageDown) {
    verticalScrollBar()->setValue(verticalScrollBar()->value() + page);
  }
  // Navigation always lands on the high nibble, and Shift extends the selection from where the
  // caret was.
  MoveCaretTo(layout_.Step(caret_, *move, page), Nibble::High,
              event.modifiers().testFlag(Qt::ShiftModifier));
  return true;
}

bool HexView::Type(const QKeyEvent& event) {
  // Keys with Control, Alt or Meta are left to the parent.
  if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
    return false;
  }
  const QString typed = event.text();
  // Only a single UTF-16 unit of text is typed. The empty text of keys such as Shift, and text of
  // more than one unit, both fall through.
  if (typed.size() != 1 || caret_column_ >= static_cast<int>(layout_.Columns.size())) {
    return false;
  }
  const QChar ch = typed.front();
  const qint64 last = DocumentSize() - 1;
  switch (layout_.Columns[static_cast<size_t>(caret_column_)].Cells) {
    case CellKind::Hex: {
      const int digit = HexDigitValue(ch);
      if (digit < 0) return false;
      const uint8_t old = document_->ByteAt(caret_);
      // For byte 0x3C, typing 'a' on the high nibble gives 0xAC and on the low nibble gives 0x3A.
      document_->SetByte(caret_, nibble_ == Nibble::High
                                     ? static_cast<uint8_t>((digit << 4) | (old & 0x0F))
                                     : static_cast<uint8_t>((old & 0xF0) | digit));
      // The last digit of the document keeps the caret: there is no byte after it.
      if (nibble_ == Nibble::High || caret_ == last) {
        MoveCaretTo(caret_, Nibble::Low, false);
      } else {
        MoveCaretTo(caret_ + 1, Nibble::High, false);
      }
      return true;
    }
    case CellKind::Text:
      if (!IsPrintableAscii(ch)) return false;
      document_->SetByte(caret_, static_cast<uint8_t>(ch.unicode()));
      // On the last byte the caret stays where it is.
      MoveCaretTo(std::min(caret_ + 1, last), Nibble::High, false);
      return true;
    case CellKind::None:
      break;
  }
  return false;
}

void HexView::MoveCaretTo(qint64 index, Nibble half, bool extend) {
  // Any index is clamped into the document; on an empty one it becomes 0.
  index = std::clamp<qint64>(index, 0, std::max<qint64>(DocumentSize() - 1, 0));
  // The first extending move anchors the selection at the caret's old place, and later extends
  // keep that anchor. A plain move ends the selection but leaves anchor_ as it was.
  if (extend && !selecting_) {
    anchor_ = caret_;
    selecting_ = true;
  } else if (!extend) {
    selecting_ = false;
  }
  caret_ = index;
  nibble_ = half;
  EnsureCaretVisible();
  viewport()->update();
}

void HexView::EnsureCaretVisible() {
  const qint64 line = layout_.LineOf(caret_);
  const int full = layout_.FullLines(viewport()->height());
  const qint64 top = TopLine();
  if (line < top) {
    verticalScrollBar()->setValue(static_cast<int>(line));
  } else if (line >= top + full) {
    verticalScrollBar()->setValue(static_cast<int>(line - full + 1));
  }
  // In a view with no columns, caret_column_ indexes nothing, so horizontal scrolling is skipped.
  if (caret_column_ >= static_cast<int>(layout_.Columns.size())) return;
  const int byte = static_cast<int>(caret_ - layout_.LineStart(line));
  const double x = layout_.CellX(caret_column_, byte, nibble_);
  QScrollBar* horizontal = horizontalScrollBar();
  // The caret's character cell is brought just inside the left or right edge of the viewport.
  if (x < horizontal->value()) {
    horizontal->setValue(static_cast<int>(std::floor(x)));
  } else if (x + layout_.CharWidth > horizontal->value() + viewport()->width()) {
    horizontal->setValue(static_cast<int>(std::ceil(x + layout_.CharWidth)) - viewport()->width());
  }
}

std::optional<HexLayout::Hit> HexView::HitAt(QPointF point, std::optional<int> column) const {
  const double x = point.x() + horizontalScrollBar()->value();
  // Viewport to content coordinates: x moves by the horizontal scroll, and y becomes a line
  // counted from the top line. A point above the viewport gives a line before the top, which
  // HitTest clamps.
  const qint64 line = TopLine() + static_cast<qint64>(std::floor(point.y() / layout_.LineHeight));
  // During a drag the column stays the one the press chose, so crossing a gap never switches
  // columns.
  return layout_.HitTest(column.value_or(layout_.ColumnAt(x)), x, line);
}

void HexView::mousePressEvent(QMouseEvent* event) {
  if (!HasBytes() || event->button() != Qt::LeftButton) {
    QAbstractScrollArea::mousePressEvent(event);
    return;
  }
  const auto hit = HitAt(event->position(), std::nullopt);
  // Without a hit, because no column has cells, the press changes nothing.
  if (!hit) return;
  // drag_column_ marks a drag in progress for mouseMoveEvent and mouseReleaseEvent.
  drag_column_ = hit->Column;
  caret_column_ = hit->Column;
  MoveCaretTo(hit->Index, hit->Half, event->modifiers().testFlag(Qt::ShiftModifier));
}

void HexView::mouseMoveEvent(QMouseEvent* event) {
  if (!HasBytes() || !drag_column_ || !event->buttons().testFlag(Qt::LeftButton)) {
    QAbstractScrollArea::mouseMoveEvent(event);
    return;
  }
  // Dragging past the top or bottom edge scrolls a line at a time.
  QScrollBar* vertical = verticalScrollBar();
  // Scrolls before the hit test, so the hit is taken against the new top line.
  if (event->position().y() < 0) vertical->setValue(vertical->value() - 1);
  if (event->position().y() >= viewport()->height()) vertical->setValue(vertical->value() + 1);
  const auto hit = HitAt(event->position(), drag_column_);
  if (!hit) return;
  // Moving within the pressed byte only switches the nibble and starts no selection.
  if (!selecting_ && hit->Index == caret_) {
    nibble_ = hit->Half;
    viewport()->update();
    return;
  }
  MoveCaretTo(hit->Index, hit->Half, true);
}

void HexView::mouseReleaseEvent(QMouseEvent* event) {
  // Only the release that ends a drag this view started is consumed.
  if (drag_column_ && event->button() == Qt::LeftButton) {
    drag_column_.reset();
    event->accept();
    return;
  }
  QAbstractScrollArea::mouseReleaseEvent(event);
}

}  // namespace ostrella
