#pragma once

#include <QLabel>

namespace ostrella {

// A one-line label that, when its text is wider than the room it has, draws it with an
// ellipsis in the middle instead of cutting it off at the right: of a long path the user
// still sees where it starts and the file name at its end. text() stays the whole text.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace ostrella
