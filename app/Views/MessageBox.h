#pragma once

#include <QDialog>
#include <QString>

#include <qcoro/qcorotask.h>

namespace ostrella {

// A notice that the user acknowledges: one text under a title and the single button "确定".
// Sized to its text, at least 300 wide; a text wider than 400 wraps there (inside a word that
// is wider than a line by itself) and the box grows in height instead. Closing it by its title
// bar counts like the button.
class MessageBox : public QDialog {
  Q_OBJECT

 public:
  MessageBox(QWidget* owner, const QString& message, const QString& title);

  // Shows the box modally over `owner`, centred on it, and completes once it has closed.
  // Without an owner (no main window) nothing is shown and it completes at once.
  static QCoro::Task<> ShowDialog(QWidget* owner, QString message, QString title);
};

}  // namespace ostrella
