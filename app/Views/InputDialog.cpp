/*
 * Builds a fixed-size form of two labelled text boxes with confirm and cancel buttons from an
 * InputRequest. Both texts are returned only when the user accepted it. ShowDialog opens it
 * modally over an owner, waits for it to close and reads the boxes while the dialog still exists.
 */
#include "app/Views/InputDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "app/Views/ModalDialog.h"
#include "app/Views/NonDefaultButton.h"

namespace ostrella {
namespace {

constexpr int kBelowLabel = 5;
constexpr int kAboveBox = 5;
constexpr int kBelowBox = 15;
constexpr int kBoxMinimumWidth = 250;
constexpr int kButtonMinimumWidth = 80;
constexpr int kBetweenButtons = 10;

QPushButton* Button(const QString& caption, QWidget* parent) {
  auto* button = new NonDefaultButton(caption, parent);
  // A shared minimum width gives buttons with short captions one common size.
  button->setMinimumWidth(kButtonMinimumWidth);
  return button;
}

}  // namespace

InputDialog::InputDialog(QWidget* owner, const InputRequest& request) : QDialog(owner) {
  setWindowTitle(request.Title);
  QVBoxLayout* layout = FixedSizeContent(*this);

  const auto add_field = [this, layout](const QString& label, const QString& text) {
    auto* caption = new QLabel(label, this);
    // Plain text, so a label containing markup characters shows as typed instead of as rich text.
    caption->setTextFormat(Qt::PlainText);
    layout->addWidget(caption);
    // The gap below the label and the gap above the box are joined into one spacing of 5 + 5 = 10.
    layout->addSpacing(kBelowLabel + kAboveBox);
    auto* box = new QLineEdit(text, this);
    box->setMinimumWidth(kBoxMinimumWidth);
    layout->addWidget(box);
    layout->addSpacing(kBelowBox);
    return box;
  };
  first_ = add_field(request.FirstLabel, request.FirstText);
  second_ = add_field(request.SecondLabel, request.SecondText);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(0);
  QPushButton* confirm = Button(request.ConfirmCaption, this);
  QPushButton* cancel = Button(request.CancelCaption, this);
  buttons->addWidget(confirm);
  buttons->addSpacing(kBetweenButtons);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  layout->setAlignment(buttons, Qt::AlignRight);

  connect(confirm, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

InputDialogResult InputDialog::Result() const {
  // A window closed any way other than accept gives a default-constructed result.
  if (result() != Accepted) return {};
  return {.First = first_->text(), .Second = second_->text(), .Confirmed = true};
}

QCoro::Task<InputDialogResult> InputDialog::ShowDialog(QWidget* owner, InputRequest request) {
  // Without an owner nothing is shown and a default result comes back at once.
  if (!owner) co_return InputDialogResult();
  const OneShotDialog dialog(new InputDialog(owner, request));
  co_await ShowModal(dialog.get());
  // The dialog may have been destroyed during the wait; then its boxes are not read and a default
  // result is returned.
  co_return dialog ? dialog->Result() : InputDialogResult();
}

}  // namespace ostrella
