#include "app/Views/DeviceRowDelegate.h"

#include <QApplication>
#include <QPainter>
#include <algorithm>

#include "app/Views/DeviceColumns.h"
#include "app/Views/DeviceListModel.h"

namespace ostrella {

int DeviceRowDelegate::RowHeight(const QFontMetrics& metrics) {
  return metrics.height() + 2 * kVerticalPadding + kBorderWidth;
}

void DeviceRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  QStyleOptionViewItem item(option);
  initStyleOption(&item, index);
  item.text.clear();  // the texts go into their columns below
  const QWidget* widget = item.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &item, painter, widget);

  QPalette::ColorGroup group =
      item.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
  if (group == QPalette::Normal && !(item.state & QStyle::State_Active)) {
    group = QPalette::Inactive;
  }
  const bool selected = item.state & QStyle::State_Selected;

  painter->save();
  const QRect& row = item.rect;
  painter->fillRect(QRect(row.left(), row.bottom() + 1 - kBorderWidth, row.width(), kBorderWidth),
                    BaseMediumLowForeground(item.palette));
  painter->setFont(item.font);
  painter->setPen(item.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
  const int text_top = row.top() + kVerticalPadding;
  const int text_height = row.height() - 2 * kVerticalPadding - kBorderWidth;
  const auto spans = DeviceColumnLayout::Spans(row.width());
  for (int column = 0; column < DeviceColumnLayout::kColumnCount; ++column) {
    const int margin = column == 0 ? 0 : kTextMargin;
    const QRect cell(row.left() + spans[column].Left + margin, text_top,
                     std::max(0, spans[column].Width - margin), text_height);
    const QString text = index.data(DeviceListModel::ColumnRole(column)).toString();
    painter->drawText(cell, Qt::AlignLeft | Qt::AlignVCenter,
                      item.fontMetrics.elidedText(text, Qt::ElideRight, cell.width()));
  }
  painter->restore();
}

QSize DeviceRowDelegate::sizeHint(const QStyleOptionViewItem& option,
                                  const QModelIndex& /*index*/) const {
  // Every row has the same height; the width is the view's.
  return {0, RowHeight(option.fontMetrics)};
}

}  // namespace ostrella
