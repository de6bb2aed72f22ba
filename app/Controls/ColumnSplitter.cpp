#include "app/Controls/ColumnSplitter.h"

#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "app/Controls/BlendColour.h"

namespace ostrella {

namespace {

// The share of the text colour over the window colour: the medium shade of the base colour
// in which the bar is drawn.
constexpr double kShade = 0.6;

}  // namespace

ColumnSplitter::ColumnSplitter(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::SplitHCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

void ColumnSplitter::paintEvent(QPaintEvent* /*event*/) {
  QPainter painter(this);
  painter.fillRect(rect(), BlendColour(palette().color(QPalette::Window),
                                       palette().color(QPalette::WindowText), kShade));
}

void ColumnSplitter::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  press_x_ = event->globalPosition().x();
  emit DragStarted();
}

void ColumnSplitter::mouseMoveEvent(QMouseEvent* event) {
  if (!press_x_) return QWidget::mouseMoveEvent(event);
  emit Dragged(static_cast<int>(std::lround(event->globalPosition().x() - *press_x_)));
}

void ColumnSplitter::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) press_x_.reset();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace ostrella
