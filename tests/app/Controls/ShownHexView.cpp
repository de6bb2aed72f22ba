/*
 * ShownHexView is a fixture that shows a HexView over a byte vector the test owns through a shared
 * pointer. It adds the offset, hexadecimal and text columns in that order, then waits until the
 * window is exposed and focused so that simulated keys reach it. PointOf turns a byte and digit
 * into a viewport point, Click sends a click there, and Grab renders the viewport to an image.
 */
#include "tests/app/Controls/ShownHexView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cmath>

#include "app/Controls/HexViewColumn.h"

namespace ostrella {

ShownHexView::ShownHexView(std::vector<uint8_t> content, QSize size)
    : bytes(std::make_shared<HexDocument::Bytes>(std::move(content))), document(bytes) {
  offset = view.AddColumn(std::make_unique<CustomOffsetColumn>());
  view.AddColumn(std::make_unique<HexadecimalColumn>());
  view.AddColumn(std::make_unique<TextColumn>());
  view.SetDocument(&document);
  view.resize(size);
  view.show();
  // Key clicks go to the focus widget, so the view is made active and focused. The view's
  // readiness is waited for, up to 10 seconds.
  QApplication::setActiveWindow(&view);
  view.setFocus();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_TRUE(QTest::qWaitFor([&] { return view.hasFocus(); }, 10000));
}

QPoint ShownHexView::PointOf(int column, qint64 index, Nibble half) const {
  const HexLayout& layout = view.Layout();
  // The row is relative to TopLine, so the result is in viewport coordinates only for lines that
  // are scrolled into view.
  const qint64 row = layout.LineOf(index) - view.TopLine();
  const int byte = static_cast<int>(index - layout.LineStart(layout.LineOf(index)));
  // Half a character in from the cell's left edge is the middle of the digit. With 8-pixel
  // characters, that is CellX + 4.
  const double x = layout.CellX(column, byte, half) + layout.CharWidth / 2;
  return {static_cast<int>(std::floor(x)),
          static_cast<int>(row * layout.LineHeight + layout.LineHeight / 2)};
}

void ShownHexView::Click(int column, qint64 index, Nibble half, Qt::KeyboardModifiers modifiers) {
  QTest::mouseClick(view.viewport(), Qt::LeftButton, modifiers, PointOf(column, index, half));
}

QImage ShownHexView::Grab() {
  // RGB32 drops the alpha channel, so that pixelColor compares equal to opaque palette colours.
  return view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

std::vector<uint8_t> Counting(size_t size) {
  std::vector<uint8_t> bytes(size);
  // Values wrap at 256, so byte 300 holds 44.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

}  // namespace ostrella
