#pragma once

#include <QPushButton>
#include <QString>

namespace ostrella {

// A push button that is never a default button, so Enter typed in a text box beside it does
// nothing; while it has the focus, Enter or Return presses it, as Space does.
class NonDefaultButton : public QPushButton {
  Q_OBJECT

 public:
  explicit NonDefaultButton(const QString& caption, QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace ostrella
