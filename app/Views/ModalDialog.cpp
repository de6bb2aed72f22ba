#include "app/Views/ModalDialog.h"

#include <QCoreApplication>
#include <QPointer>
#include <QVBoxLayout>
#include <coroutine>
#include <memory>
#include <utility>

namespace ostrella {
namespace {

constexpr int kContentMargin = 20;

// Resumes the waiting coroutine once the dialog has finished or has been destroyed, whichever
// comes first. Awaiting the finished signal alone would wait for ever for a dialog destroyed
// with its owner; resuming from the event loop, not from inside the signal, lets the dialog
// finish its own done() or destructor first.
class DialogEnd {
 public:
  explicit DialogEnd(QDialog* dialog) : state_(std::make_shared<State>()) {
    const auto end = [state = state_] {
      if (std::exchange(state->ended, true) || !state->waiting) return;
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [waiting = state->waiting] { waiting.resume(); },
          Qt::QueuedConnection);
    };
    QObject::connect(dialog, &QDialog::finished, dialog, end);
    QObject::connect(dialog, &QObject::destroyed, end);
  }

  bool await_ready() const noexcept { return state_->ended; }
  void await_suspend(std::coroutine_handle<> waiting) noexcept { state_->waiting = waiting; }
  void await_resume() const noexcept {}

 private:
  struct State {
    bool ended = false;
    std::coroutine_handle<> waiting;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

QVBoxLayout* FixedSizeContent(QDialog& dialog) {
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(kContentMargin, kContentMargin, kContentMargin, kContentMargin);
  layout->setSpacing(0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  return layout;
}

QCoro::Task<QDialog::DialogCode> ShowModal(QDialog* dialog) {
  const QPointer<QDialog> alive(dialog);
  DialogEnd end(dialog);
  dialog->open();
  co_await end;
  if (!alive) co_return QDialog::Rejected;
  co_return static_cast<QDialog::DialogCode>(alive->result());
}

}  // namespace ostrella
