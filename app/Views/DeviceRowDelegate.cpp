/*
 * Paints each chooser row in three layers. First comes the style's item panel (selection and hover
 * background) with the item's own text removed. Then the five column texts go through the table's
 * shared line painter in the state's text colour. Last comes the style's focus frame when the row
 * has keyboard focus.
 */
#include "app/Views/DeviceRowDelegate.h"

#include <QApplication>
#include <QPainter>
#include <array>

#include "app/Views/DeviceColumns.h"
#include "app/Views/DeviceListModel.h"

namespace ostrella {

int DeviceRowDelegate::RowHeight(const QFontMetrics& metrics) {
  // For a font 16 pixels high this gives 16 + 2 × 4 + 1 = 25 pixels, the bottom border included.
  return metrics.height() + 2 * kVerticalPadding + DeviceColumnLayout::kBorderWidth;
}

void DeviceRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  QStyleOptionViewItem item(option);
  initStyleOption(&item, index);
  item.text.clear();  // the texts go into their columns below
  const QWidget* widget = item.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &item, painter, widget);

  // The colour group is chosen as item views choose it: Disabled for a disabled item, Inactive for
  // an enabled one whose window is not active, else Normal. Both the text pen and the focus
  // frame's background use it.
  QPalette::ColorGroup group =
      item.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
  if (group == QPalette::Normal && !(item.state & QStyle::State_Active)) {
    group = QPalette::Inactive;
  }
  const bool selected = item.state & QStyle::State_Selected;

  // Font and pen are set on the view's painter, so they are put back before the focus frame is
  // drawn and before the next row paints.
  painter->save();
  painter->setFont(item.font);
  painter->setPen(item.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
  std::array<QString, DeviceColumnLayout::kColumnCount> texts;
  for (int column = 0; column < DeviceColumnLayout::kColumnCount; ++column) {
    texts[column] = index.data(DeviceListModel::ColumnRole(column)).toString();
  }
  // The vendor's text starts at its column's left edge; every other text sits kTextMargin in,
  // matching the margin LongestModelName adds.
  constexpr std::array<int, DeviceColumnLayout::kColumnCount> kMargins{0, kTextMargin, kTextMargin,
                                                                       kTextMargin, kTextMargin};
  PaintDeviceTableLine(*painter, {item.rect, item.rect.width(), kVerticalPadding, kMargins}, texts,
                       item.fontMetrics, item.palette);
  painter->restore();

  // The row with the keyboard focus of a focused list, framed as item views frame it.
  if (item.state & QStyle::State_HasFocus) {
    QStyleOptionFocusRect focus;
    focus.QStyleOption::operator=(item);
    focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
    focus.backgroundColor =
        item.palette.color(group, selected ? QPalette::Highlight : QPalette::Window);
    style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
  }
}

QSize DeviceRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                  const QModelIndex& /*index*/) const {
  // Every row has the same height; the width is the view's.
  return {0, RowHeight(option.fontMetrics)};
}

}  // namespace ostrella
