/*
 * Arranges its items side by side in equal columns. Both size hints are the largest item size of
 * that kind times the column count, plus the margins. setGeometry cuts the contents rectangle into
 * that many near-equal slices, each item taking the full height. The layout owns its items in
 * insertion order.
 */
#include "app/Views/EqualColumnsLayout.h"

#include <QWidget>
#include <algorithm>

namespace ostrella {

EqualColumnsLayout::EqualColumnsLayout(QWidget* parent) : QLayout(parent) {}

EqualColumnsLayout::~EqualColumnsLayout() {
  // Items added here belong to the layout; one handed out by takeAt belongs to its caller instead.
  for (QLayoutItem* item : items_) delete item;
}

void EqualColumnsLayout::addItem(QLayoutItem* item) {
  items_.push_back(item);
  invalidate();
}

int EqualColumnsLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* EqualColumnsLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<size_t>(index)] : nullptr;
}

QLayoutItem* EqualColumnsLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);
  invalidate();
  return item;
}

QSize EqualColumnsLayout::sizeHint() const { return RowOf(&QLayoutItem::sizeHint); }

QSize EqualColumnsLayout::minimumSize() const { return RowOf(&QLayoutItem::minimumSize); }

Qt::Orientations EqualColumnsLayout::expandingDirections() const { return Qt::Horizontal; }

QSize EqualColumnsLayout::RowOf(QSize (QLayoutItem::*size)() const) const {
  QSize largest(0, 0);
  // For example, items with minima 60×20 and 90×30 and no margins give a minimum of 2 × 90 = 180
  // by 30.
  for (const QLayoutItem* item : items_) largest = largest.expandedTo((item->*size)());
  const QMargins margins = contentsMargins();
  return {count() * largest.width() + margins.left() + margins.right(),
          largest.height() + margins.top() + margins.bottom()};
}

void EqualColumnsLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const QRect room = contentsRect();
  const int columns = count();
  for (int column = 0; column < columns; ++column) {
    // Each column's edges rounded alike, so the columns tile the room without gaps.
    const int left = room.left() + room.width() * column / columns;
    const int right = room.left() + room.width() * (column + 1) / columns;
    items_[static_cast<size_t>(column)]->setGeometry(
        QRect(left, room.top(), right - left, room.height()));
  }
}

}  // namespace ostrella
