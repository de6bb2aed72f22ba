/*
 * Lays out and paints the device table's rows in five columns. Four columns have fixed widths, and
 * the second takes whatever width the row has beyond them. RowWidth and MinimumNameWidth size a
 * row from its name column, and Spans turns a row width back into each column's left edge and
 * width. PaintDeviceTableLine uses Spans to place each cell's elided text above a translucent
 * bottom border.
 */
#include "app/Views/DeviceColumns.h"

#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <limits>

namespace ostrella {

namespace {

constexpr int kRestColumn = 1;
// The zero is the stretching column's slot, which Spans fills with the rest of the row, so the
// fixed columns sum to 600.
constexpr std::array<int, DeviceColumnLayout::kColumnCount> kFixedWidths{120, 0, 120, 240, 120};

QColor WindowTextWithAlpha(const QPalette& palette, int alpha) {
  QColor colour = palette.color(QPalette::WindowText);
  colour.setAlpha(alpha);
  return colour;
}

}  // namespace

int DeviceColumnLayout::RowWidth(int name_width) {
  int fixed = 0;
  for (const int width : kFixedWidths) fixed += width;
  return 2 * kHorizontalPadding + fixed + name_width;
}

int DeviceColumnLayout::MinimumNameWidth(int longest_name) {
  int narrowest = std::numeric_limits<int>::max();
  int widest = 0;
  for (int column = 0; column < kColumnCount; ++column) {
    if (column == kRestColumn) continue;
    narrowest = std::min(narrowest, kFixedWidths[column]);
    widest = std::max(widest, kFixedWidths[column]);
  }
  // Keeps the name width between the narrowest and widest fixed column: a longest name of 300
  // gives 240, and one of 50 gives 120.
  return std::max(narrowest, std::min(longest_name, widest));
}

std::array<DeviceColumnSpan, DeviceColumnLayout::kColumnCount> DeviceColumnLayout::Spans(
    int row_width) {
  // A row narrower than the padding and fixed columns gives the stretching column 0 instead of a
  // negative width.
  const int rest = std::max(0, row_width - RowWidth(0));

  std::array<DeviceColumnSpan, kColumnCount> spans;
  int left = kHorizontalPadding;
  for (int column = 0; column < kColumnCount; ++column) {
    const int width = column == kRestColumn ? rest : kFixedWidths[column];
    spans[column] = {left, width};
    left += width;
  }
  return spans;
}

void PaintDeviceTableLine(QPainter& painter, const DeviceTableLine& line,
                          const std::array<QString, DeviceColumnLayout::kColumnCount>& texts,
                          const QFontMetrics& metrics, const QPalette& palette) {
  constexpr int kBorderWidth = DeviceColumnLayout::kBorderWidth;
  const QRect& area = line.Area;
  // The border takes the area's last kBorderWidth pixel rows, which text_height then leaves out.
  painter.fillRect(QRect(area.left(), area.bottom() + 1 - kBorderWidth, area.width(), kBorderWidth),
                   BaseMediumLowForeground(palette));
  const int text_top = area.top() + line.VerticalPadding;
  const int text_height = area.height() - 2 * line.VerticalPadding - kBorderWidth;
  const auto spans = DeviceColumnLayout::Spans(line.RowWidth);
  for (int column = 0; column < DeviceColumnLayout::kColumnCount; ++column) {
    const int margin = line.Margins[column];
    // The margin shifts the cell right and narrows it, never below zero, so the elided text stays
    // inside its column.
    const QRect cell(area.left() + spans[column].Left + margin, text_top,
                     std::max(0, spans[column].Width - margin), text_height);
    painter.drawText(cell, Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(texts[column], Qt::ElideRight, cell.width()));
  }
}

QColor BaseLowBackground(const QPalette& palette) { return WindowTextWithAlpha(palette, 0x33); }

QColor BaseMediumLowForeground(const QPalette& palette) {
  return WindowTextWithAlpha(palette, 0x66);
}

}  // namespace ostrella
