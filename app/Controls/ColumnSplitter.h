#pragma once

#include <QWidget>
#include <optional>

namespace ostrella {

// The bar between two columns of a grid that the user drags to resize the column on its
// left. It draws itself in a shade of the text colour and reports the drag; its owner applies
// the width.
class ColumnSplitter : public QWidget {
  Q_OBJECT

 public:
  explicit ColumnSplitter(QWidget* parent = nullptr);

 signals:
  // The mouse went down on the bar: a drag starts from the current widths.
  void DragStarted();
  // The drag has moved `distance` pixels to the right (negative: to the left) since it started.
  void Dragged(int distance);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::optional<double> press_x_;
};

}  // namespace ostrella
