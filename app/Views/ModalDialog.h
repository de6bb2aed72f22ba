#pragma once

#include <QDialog>
#include <QPointer>

#include <qcoro/qcorotask.h>

class QVBoxLayout;

namespace ostrella {

// The content of the message box and the input dialog: a column with a margin of 20 all round
// and no spacing of its own, that sizes the dialog to it; the dialog cannot be resized.
QVBoxLayout* FixedSizeContent(QDialog& dialog);

// Shows `dialog` modally over the window that owns it (open(), no nested event loop) and
// completes, on the UI thread, once it has finished: with its result code, or with Rejected
// when it was destroyed before it finished (its owner went away). The caller keeps ownership.
QCoro::Task<QDialog::DialogCode> ShowModal(QDialog* dialog);

// A dialog built for one showing, dropped once its caller is done with it; null when its owner
// has taken it along already.
template <typename Dialog>
class OneShotDialog {
 public:
  explicit OneShotDialog(Dialog* dialog) : dialog_(dialog) {}
  ~OneShotDialog() {
    if (dialog_) dialog_->deleteLater();
  }
  OneShotDialog(const OneShotDialog&) = delete;
  OneShotDialog& operator=(const OneShotDialog&) = delete;

  Dialog* get() const { return dialog_; }
  Dialog* operator->() const { return dialog_; }
  explicit operator bool() const { return !dialog_.isNull(); }

 private:
  QPointer<Dialog> dialog_;
};

}  // namespace ostrella
