#pragma once

#include <QAbstractScrollArea>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "app/Controls/CellFont.h"
#include "app/Controls/HexDocument.h"
#include "app/Controls/HexLayout.h"
#include "app/Controls/HexViewColumn.h"

namespace ostrella {

// Where the hex view looks for a face when its family list resolves to one whose characters do
// not fill their cells; replaceable, so that the order of the fall-backs shows apart from the
// fonts a machine has.
struct CellFaceSources {
  // The platform's fixed font.
  std::function<QFont()> PlatformFixed;
  // The installed families that write Latin, those reported fixed-pitch first.
  std::function<QStringList()> Families;
  // Whether each character the view draws fills exactly one cell in a font.
  std::function<bool(const QFont&)> FitsCells;

  // This machine's fonts, through Qt's font database.
  static CellFaceSources Installed();
};

// The hex editor control: fixed-pitch lines of 16 bytes under its columns (typically an offset
// column, a hexadecimal column and a text column), over a byte document that it edits in place.
// It lays out and draws only the visible lines and keeps their laid-out text until something
// they show changes. Overwrite editing only: a hexadecimal digit replaces the nibble under the
// caret, a printable character the byte; the document's length never changes. Without a
// document, or with an empty one, it shows nothing and takes no key.
class HexView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit HexView(QWidget* parent = nullptr);
  ~HexView() override;

  // The font family list of the control ("monospace" last, which fontconfig resolves to
  // whatever mono face the machine has), or CellFaceFor's stand-in where that list resolves to
  // a face whose characters do not fill their cells.
  static QFont DefaultFont();
  // The first of these in which each character the view draws fills exactly one cell: the
  // preferred font, the platform's fixed font at the same size, the first of the sources'
  // families at the same size. When none does, the preferred font: its glyphs still stand each
  // on its own cell.
  static QFont CellFaceFor(const QFont& preferred,
                           const CellFaceSources& sources = CellFaceSources::Installed());

  // The document shown and edited; the view does not own it and lets go of it when it is
  // destroyed. None shows nothing. The caret goes to the first byte.
  void SetDocument(HexDocument* document);
  HexDocument* Document() const { return document_.data(); }

  // Takes a column, shown right of those already taken.
  template <typename T>
  T* AddColumn(std::unique_ptr<T> column) {
    T* raw = column.get();
    Adopt(std::move(column));
    return raw;
  }
  int ColumnCount() const { return static_cast<int>(columns_.size()); }
  HexViewColumn* Column(int index) const { return columns_.at(static_cast<size_t>(index)).get(); }

  // Empties the cache of laid-out lines: every visible line is laid out again when it is
  // next drawn.
  void InvalidateVisualLines();
  // Measures the columns and the document again and redraws.
  void InvalidateArrange();
  // A column's laid-out text of a line, while the cache holds that line; none otherwise.
  const TextLine* CachedText(qint64 line, int column) const;
  // The view's font as its columns lay their lines out in it.
  const CellFont& TextFont() const { return text_font_; }

  const HexLayout& Layout() const { return layout_; }
  // The first line shown.
  qint64 TopLine() const;

  qint64 CaretIndex() const { return caret_; }
  Nibble CaretNibble() const { return nibble_; }
  // The column that typing edits: a column with cells.
  int CaretColumn() const { return caret_column_; }
  // Puts the caret on a byte (kept inside the document), with nothing selected, and scrolls
  // it into view.
  void SetCaret(qint64 index);
  std::optional<ByteRange> Selection() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  // The default font is looked for once: finding a face that fills its cells measures fonts.
  HexView(const QFont& font, QWidget* parent);

  using LineTexts = std::vector<TextLine>;

  void Adopt(std::unique_ptr<HexViewColumn> column);
  bool HasBytes() const;
  qint64 DocumentSize() const;
  const LineTexts& TextsOf(qint64 line);
  void DropCachedLines(qint64 from, qint64 to);
  void OnBytesChanged(qint64 from, qint64 to);
  void OnDocumentDestroyed();
  void ResetCaret();

  bool Navigate(const QKeyEvent& event);
  bool Type(const QKeyEvent& event);
  // Moves the caret; with `extend`, the selection runs from the anchor to the new place.
  void MoveCaretTo(qint64 index, Nibble half, bool extend);
  void EnsureCaretVisible();
  std::optional<HexLayout::Hit> HitAt(QPointF viewport_point, std::optional<int> column) const;
  int FirstCellColumn() const;

  // What every line of one paint shares: the colours of the view's state and the selection.
  struct LinePaint;
  void PaintLine(QPainter& painter, const LinePaint& paint, qint64 line, double y);

  CellFont text_font_;
  std::vector<std::unique_ptr<HexViewColumn>> columns_;
  QPointer<HexDocument> document_;
  HexLayout layout_;
  std::unordered_map<qint64, LineTexts> lines_;

  qint64 caret_ = 0;
  Nibble nibble_ = Nibble::High;
  int caret_column_ = 0;
  qint64 anchor_ = 0;
  bool selecting_ = false;
  // The column a mouse press started in: a drag selects in it whatever column it crosses.
  std::optional<int> drag_column_;
};

}  // namespace ostrella
