#include "app/Views/NonDefaultButton.h"

#include <QKeyEvent>

namespace ostrella {

NonDefaultButton::NonDefaultButton(const QString& caption, QWidget* parent)
    : QPushButton(caption, parent) {
  // An auto-default button in a dialog becomes its default while it has the focus, and the
  // first one becomes the default when the dialog shows: Enter in a text box would press it.
  setAutoDefault(false);
}

void NonDefaultButton::keyPressEvent(QKeyEvent* event) {
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      modifiers == Qt::NoModifier) {
    click();
    return;
  }
  QPushButton::keyPressEvent(event);
}

}  // namespace ostrella
