#pragma once

#include <QDialog>
#include <QString>

#include <qcoro/qcorotask.h>

#include "app/ViewModels/UiServices.h"

class QLineEdit;

namespace ostrella {

// Asks for two lines of text: a label and a text box each, then the confirm and cancel buttons.
// Its answer follows the way it ended: confirm gives the two texts as they stand and
// confirmed = true; cancel, the title bar or the keyboard give two empty texts and
// confirmed = false. Only the confirm button accepts the dialog: there is no default button, so
// Enter in a text box does not end it, while Enter on a focused button presses that button.
class InputDialog : public QDialog {
  Q_OBJECT

 public:
  InputDialog(QWidget* owner, const InputRequest& request);

  // Shows the dialog modally over `owner`, centred on it, and answers once it has closed.
  // Without an owner (no main window) nothing is shown and the answer is a cancel.
  static QCoro::Task<InputDialogResult> ShowDialog(QWidget* owner, InputRequest request);

  // The answer of the way it ended; a cancel until it has been confirmed.
  InputDialogResult Result() const;

 private:
  QLineEdit* first_;
  QLineEdit* second_;
};

}  // namespace ostrella
