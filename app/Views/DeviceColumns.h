#pragma once

#include <QColor>
#include <QPalette>
#include <QRect>
#include <QString>
#include <array>

class QFontMetrics;
class QPainter;

namespace ostrella {

// Where one column of the chooser's table lies inside a row, in pixels from the row's left.
struct DeviceColumnSpan {
  int Left = 0;
  int Width = 0;

  bool operator==(const DeviceColumnSpan&) const = default;
};

// The table's five columns (vendor, name, core, RAM, flash), shared by the header and the
// rows so that both line up: widths 120, the rest, 120, 240 and 120 inside a padding of 8
// on either side. The name column takes what is left and never goes below zero.
struct DeviceColumnLayout {
  static constexpr int kColumnCount = 5;
  static constexpr int kHorizontalPadding = 8;
  // The line along the bottom of the header and of each row.
  static constexpr int kBorderWidth = 1;

  static std::array<DeviceColumnSpan, kColumnCount> Spans(int row_width);
  // The width of a row whose name column is `name_width` wide.
  static int RowWidth(int name_width);
  // The narrowest the name column should get: as wide as the narrowest of the others, which
  // keeps its title clear of the next one, and as wide as `longest_name` (the widest model name
  // with its margin), so that every name shows whole. A name wider than the widest other column
  // is no vendor's model name: it is cut rather than push the smallest window off the screen.
  static int MinimumNameWidth(int longest_name = 0);
};

// Where the header or a row draws: its rectangle, the width of the rows whose columns it
// follows, the room above and below its texts and each column's margin before its text.
struct DeviceTableLine {
  QRect Area;
  int RowWidth = 0;
  int VerticalPadding = 0;
  std::array<int, DeviceColumnLayout::kColumnCount> Margins{};
};

// Draws the border along the line's bottom and its five texts, each in its column after its
// margin, centred vertically and cut short with an ellipsis, in the painter's font and pen.
void PaintDeviceTableLine(QPainter& painter, const DeviceTableLine& line,
                          const std::array<QString, DeviceColumnLayout::kColumnCount>& texts,
                          const QFontMetrics& metrics, const QPalette& palette);

// The theme's colours of the table: its low base background (the header) and its medium-low
// base foreground (the lines under the header and each row), the window text colour at 20 %
// and at 40 %, so they follow a light or a dark palette.
QColor BaseLowBackground(const QPalette& palette);
QColor BaseMediumLowForeground(const QPalette& palette);

}  // namespace ostrella
