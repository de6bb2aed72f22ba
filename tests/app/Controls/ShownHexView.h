#pragma once

#include <QImage>
#include <QPoint>
#include <memory>
#include <vector>

#include "app/Controls/CustomOffsetColumn.h"
#include "app/Controls/HexDocument.h"
#include "app/Controls/HexView.h"

namespace ostrella {

// A hex view as the main window builds it (offset, hexadecimal and text column), shown on the
// offscreen platform with focus, over bytes that the test keeps.
struct ShownHexView {
  enum Columns { kOffset = 0, kHex = 1, kText = 2 };

  explicit ShownHexView(std::vector<uint8_t> content, QSize size = {640, 240});

  // The viewport point in the middle of a byte's cell (of a nibble's digit in the hexadecimal
  // column); the byte must be on a visible line.
  QPoint PointOf(int column, qint64 index, Nibble half = Nibble::High) const;
  void Click(int column, qint64 index, Nibble half = Nibble::High,
             Qt::KeyboardModifiers modifiers = {});
  // What the viewport shows now.
  QImage Grab();

  std::shared_ptr<HexDocument::Bytes> bytes;
  HexDocument document;
  HexView view;
  CustomOffsetColumn* offset = nullptr;
};

// Bytes 0, 1, 2, ... wrapping at 256.
std::vector<uint8_t> Counting(size_t size);

}  // namespace ostrella
