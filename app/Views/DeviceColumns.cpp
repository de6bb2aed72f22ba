#include "app/Views/DeviceColumns.h"

#include <algorithm>

namespace ostrella {

namespace {

constexpr int kRestColumn = 1;
constexpr std::array<int, DeviceColumnLayout::kColumnCount> kFixedWidths{120, 0, 120, 240, 120};

QColor WindowTextWithAlpha(const QPalette& palette, int alpha) {
  QColor colour = palette.color(QPalette::WindowText);
  colour.setAlpha(alpha);
  return colour;
}

}  // namespace

std::array<DeviceColumnSpan, DeviceColumnLayout::kColumnCount> DeviceColumnLayout::Spans(
    int row_width) {
  int fixed = 0;
  for (const int width : kFixedWidths) fixed += width;
  const int rest = std::max(0, row_width - 2 * kHorizontalPadding - fixed);

  std::array<DeviceColumnSpan, kColumnCount> spans;
  int left = kHorizontalPadding;
  for (int column = 0; column < kColumnCount; ++column) {
    const int width = column == kRestColumn ? rest : kFixedWidths[column];
    spans[column] = {left, width};
    left += width;
  }
  return spans;
}

QColor BaseLowBackground(const QPalette& palette) { return WindowTextWithAlpha(palette, 0x33); }

QColor BaseMediumLowForeground(const QPalette& palette) {
  return WindowTextWithAlpha(palette, 0x66);
}

}  // namespace ostrella
