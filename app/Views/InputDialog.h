#pragma once

#include <QDialog>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/ViewModels/UiServices.h"

class QLineEdit;

namespace ostrella {

// Asks for two lines of text: a label and a text box each, then the confirm and cancel buttons.
// Its answer is settled once, by the first way it ends: confirm gives the two texts as they
// stand and confirmed = true; cancel, the title bar or the keyboard give two empty texts and
// confirmed = false.
class InputDialog : public QDialog {
  Q_OBJECT

 public:
  InputDialog(QWidget* owner, const QString& title, const QString& first_label,
              const QString& second_label, const QString& first_text, const QString& second_text,
              const QString& confirm_caption, const QString& cancel_caption);

  // Shows the dialog modally over `owner`, centred on it, and answers once it has closed.
  // Without an owner (no main window) nothing is shown and the answer is a cancel.
  static QCoro::Task<InputDialogResult> ShowDialog(QWidget* owner, QString title,
                                                   QString first_label, QString second_label,
                                                   QString first_text, QString second_text,
                                                   QString confirm_caption, QString cancel_caption);

  // The settled answer; a cancel while none is settled.
  InputDialogResult Result() const { return result_.value_or(InputDialogResult()); }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Settle(InputDialogResult result);

  QLineEdit* first_;
  QLineEdit* second_;
  std::optional<InputDialogResult> result_;
};

}  // namespace ostrella
