#pragma once

#include <QStyledItemDelegate>

namespace ostrella {

// Draws one chooser row: its five texts in the table's columns, each centred vertically and
// cut short with an ellipsis when it does not fit, over a line along the row's bottom. The
// view draws the rows; there is no widget per row, so thousands of devices stay cheap.
class DeviceRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int kVerticalPadding = 4;
  static constexpr int kTextMargin = 8;  // before every text but the vendor's

  using QStyledItemDelegate::QStyledItemDelegate;

  static int RowHeight(const QFontMetrics& metrics);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace ostrella
