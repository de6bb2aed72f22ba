#include "app/Views/InputDialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/Views/ModalDialog.h"

namespace ostrella {
namespace {

constexpr int kMargin = 20;
constexpr int kBelowLabel = 5;
constexpr int kAboveBox = 5;
constexpr int kBelowBox = 15;
constexpr int kBoxMinimumWidth = 250;
constexpr int kButtonMinimumWidth = 80;
constexpr int kBetweenButtons = 10;

QPushButton* Button(const QString& caption, QWidget* parent) {
  auto* button = new QPushButton(caption, parent);
  button->setMinimumWidth(kButtonMinimumWidth);
  // Neither button is the default one: Enter in a text box does not end the dialog.
  button->setAutoDefault(false);
  return button;
}

}  // namespace

InputDialog::InputDialog(QWidget* owner, const QString& title, const QString& first_label,
                         const QString& second_label, const QString& first_text,
                         const QString& second_text, const QString& confirm_caption,
                         const QString& cancel_caption)
    : QDialog(owner) {
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->setSpacing(0);
  layout->setSizeConstraint(QLayout::SetFixedSize);

  const auto add_field = [this, layout](const QString& label, const QString& text) {
    auto* caption = new QLabel(label, this);
    caption->setTextFormat(Qt::PlainText);
    layout->addWidget(caption);
    layout->addSpacing(kBelowLabel + kAboveBox);
    auto* box = new QLineEdit(text, this);
    box->setMinimumWidth(kBoxMinimumWidth);
    layout->addWidget(box);
    layout->addSpacing(kBelowBox);
    return box;
  };
  first_ = add_field(first_label, first_text);
  second_ = add_field(second_label, second_text);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(0);
  auto* confirm = Button(confirm_caption, this);
  auto* cancel = Button(cancel_caption, this);
  buttons->addWidget(confirm);
  buttons->addSpacing(kBetweenButtons);
  buttons->addWidget(cancel);
  layout->addLayout(buttons);
  layout->setAlignment(buttons, Qt::AlignRight);

  connect(confirm, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

InputDialogResult InputDialog::Result() const {
  if (result() != Accepted) return {};
  return {.First = first_->text(), .Second = second_->text(), .Confirmed = true};
}

QCoro::Task<InputDialogResult> InputDialog::ShowDialog(QWidget* owner, QString title,
                                                       QString first_label, QString second_label,
                                                       QString first_text, QString second_text,
                                                       QString confirm_caption,
                                                       QString cancel_caption) {
  if (!owner) co_return InputDialogResult();
  const OneShotDialog dialog(new InputDialog(owner, title, first_label, second_label, first_text,
                                             second_text, confirm_caption, cancel_caption));
  co_await ShowModal(dialog.get());
  co_return dialog ? dialog->Result() : InputDialogResult();
}

}  // namespace ostrella
