/*
 * Runs a coroutine body guarded by running_ and an optional condition. RefreshCanExecute emits
 * CanExecuteChanged only when CanExecute differs from last_can_execute_, which starts true.
 * Execute sets running before awaiting, so a second call during the wait returns at once.
 */
#include "app/ViewModels/Command.h"

#include <exception>
#include <utility>

#include "core/Logging/LogManager.h"

namespace ostrella {

Command::Command(Body body, QObject* parent)
    : QObject(parent), body_(std::move(body)), logger_(LogManager::GetLogger<Command>()) {}

Command* Command::Immediate(std::function<void()> action, QObject* parent) {
  return new Command(
      [action = std::move(action)]() -> QCoro::Task<> {
        action();
        co_return;
      },
      parent);
}

void Command::SetCondition(Condition condition) {
  condition_ = std::move(condition);
  RefreshCanExecute();
}

bool Command::CanExecute() const { return !running_ && (!condition_ || condition_()); }

void Command::RefreshCanExecute() {
  const bool now = CanExecute();
  if (now == last_can_execute_) return;
  last_can_execute_ = now;
  emit CanExecuteChanged(now);
}

void Command::SetRunning(bool running) {
  running_ = running;
  RefreshCanExecute();
}

QCoro::Task<> Command::Execute() {
  if (!CanExecute()) co_return;
  SetRunning(true);
  try {
    co_await body_();
  } catch (const std::exception& error) {
    logger_->LogError("命令执行失败", &error);
  } catch (...) {
    logger_->LogError("命令执行失败: 未知错误");
  }
  // Reached after a thrown body too, so the command always becomes runnable again.
  SetRunning(false);
  emit Executed();
}

}  // namespace ostrella
