#pragma once

#include <QLayout>
#include <vector>

namespace ostrella {

// Lays its items out side by side in columns of equal width, whatever each one asks for. It
// is never narrower than its number of columns times the widest minimum among them, so that
// every column keeps its content whole; all items take the layout's full height.
class EqualColumnsLayout : public QLayout {
 public:
  explicit EqualColumnsLayout(QWidget* parent = nullptr);
  ~EqualColumnsLayout() override;
  EqualColumnsLayout(const EqualColumnsLayout&) = delete;
  EqualColumnsLayout& operator=(const EqualColumnsLayout&) = delete;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;

  QSize sizeHint() const override;
  QSize minimumSize() const override;
  Qt::Orientations expandingDirections() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // The items' sizes of one kind as a row of equal columns, with the margins.
  QSize RowOf(QSize (QLayoutItem::*size)() const) const;

  std::vector<QLayoutItem*> items_;
};

}  // namespace ostrella
