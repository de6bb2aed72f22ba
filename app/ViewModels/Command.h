#pragma once

#include <QObject>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "core/Logging/ILogger.h"

namespace ostrella {

// A command that a button or menu entry runs. Its body runs on the UI thread as a coroutine
// and may wait (for a dialog, a picker, a chip operation) without blocking the thread. A
// command cannot start again while its own run is going; an optional condition can keep it
// from starting too. Buttons follow CanExecuteChanged.
class Command : public QObject {
  Q_OBJECT

 public:
  using Body = std::function<QCoro::Task<>()>;
  using Condition = std::function<bool()>;

  explicit Command(Body body, QObject* parent = nullptr);
  // A command whose body finishes at once (a toggle).
  static Command* Immediate(std::function<void()> action, QObject* parent);

  // A further condition; call RefreshCanExecute whenever what it reads changes.
  void SetCondition(Condition condition);
  void RefreshCanExecute();

  bool CanExecute() const;

  // Starts the body when the command can execute. The returned task completes when this run
  // has ended, or at once when the command could not start. A body is expected to report its
  // own failures; one that escapes is logged here as an error, never lost.
  QCoro::Task<> Execute();

 signals:
  void CanExecuteChanged(bool can_execute);
  // After every run that started, once it has ended.
  void Executed();

 private:
  void SetRunning(bool running);

  Body body_;
  Condition condition_;
  bool running_ = false;
  bool last_can_execute_ = true;
  std::shared_ptr<ILogger> logger_;
};

}  // namespace ostrella
