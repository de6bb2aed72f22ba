#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <optional>

#include "app/Controls/CellFont.h"
#include "app/Controls/HexLayout.h"

namespace ostrella {

class HexView;

// A column of the hex view. It turns a line of bytes into a laid-out text line, which the view
// keeps in its cache of visible lines and draws. The view's cell font lays a string out
// directly, so a column needs no text source of its own.
class HexViewColumn : public QObject {
  Q_OBJECT

 public:
  explicit HexViewColumn(QObject* parent = nullptr);

  // The view that shows this column; none until a view takes it.
  HexView* View() const { return view_; }

  virtual CellKind Cells() const = 0;
  // The width that the column's lines take in its font.
  virtual double Width() const = 0;
  // The laid-out text of one line of bytes. Fails with an invalid-operation error when the
  // column belongs to no view.
  virtual TextLine CreateTextLine(const BytesLine& line) const = 0;
  // Lays a string out as one line in the column's font, never wrapped; none when the column
  // belongs to no view.
  std::optional<TextLine> CreateTextLine(const QString& text) const;

  // The column's typeface and size: its view's font, or the view's default without a view.
  QFont Font() const;
  // The colour of the column's text in a palette.
  virtual QColor Foreground(const QPalette& palette) const;

 protected:
  // For a property that changes what the column shows: empties the view's cache of laid-out
  // lines and has it arrange itself again. Nothing happens without a view.
  void Relayout() const;
  // The view, or an invalid-operation error: for the per-line hooks.
  HexView& RequireView() const;
  // The advance of one character: the view's, or measured in the column's font without a view.
  double Pitch() const;

 private:
  friend class HexView;
  HexView* view_ = nullptr;
};

// The bytes of a line as two hexadecimal digits each, eight to a group.
class HexadecimalColumn : public HexViewColumn {
  Q_OBJECT

 public:
  using HexViewColumn::CreateTextLine;
  using HexViewColumn::HexViewColumn;

  CellKind Cells() const override { return CellKind::Hex; }
  double Width() const override;
  TextLine CreateTextLine(const BytesLine& line) const override;
};

// The bytes of a line as characters: printable ASCII as itself, any other byte as a dot.
class TextColumn : public HexViewColumn {
  Q_OBJECT

 public:
  using HexViewColumn::CreateTextLine;
  using HexViewColumn::HexViewColumn;

  CellKind Cells() const override { return CellKind::Text; }
  double Width() const override;
  TextLine CreateTextLine(const BytesLine& line) const override;
};

}  // namespace ostrella
