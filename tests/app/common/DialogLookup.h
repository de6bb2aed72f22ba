#pragma once

#include <QPushButton>
#include <QString>
#include <QTest>
#include <QWidget>

namespace ostrella {

// The visible dialog of this kind that `owner` shows, once it is on screen; null when none
// appears in time. A dialog that an earlier call left hidden, awaiting deletion, is passed over.
template <typename Dialog>
Dialog* WaitForShownDialog(const QWidget& owner, int ms = 10000) {
  Dialog* shown = nullptr;
  const bool appeared = QTest::qWaitFor(
      [&] {
        for (Dialog* dialog : owner.findChildren<Dialog*>()) {
          if (dialog->isVisible()) shown = dialog;
        }
        return shown != nullptr;
      },
      ms);
  return appeared ? shown : nullptr;
}

// The push button inside `parent` with this caption; null when there is none.
inline QPushButton* ButtonWithCaption(const QWidget& parent, const QString& caption) {
  for (QPushButton* button : parent.findChildren<QPushButton*>()) {
    if (button->text() == caption) return button;
  }
  return nullptr;
}

}  // namespace ostrella
