#pragma once

#include <QTest>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <qcoro/qcorotask.h>

namespace ostrella {

// A task that a test started, with its outcome once it has ended: its value or the exception
// it ended with. The outcome lives apart from the test's stack frame, so a task that never
// ends leaves nothing dangling behind.
template <typename T>
class RunningTask {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit RunningTask(QCoro::Task<T> task) : outcome_(std::make_shared<Outcome>()) {
    Follow(std::move(task), outcome_);
  }

  bool IsDone() const { return outcome_->value || outcome_->error; }
  // Lets the event loop run until the task has ended; false when it has not within `ms`.
  bool WaitUntilDone(int ms = 10000) const {
    return QTest::qWaitFor([this] { return IsDone(); }, ms);
  }
  // The value; raises the task's exception when it ended with one.
  const Value& Get() const {
    if (outcome_->error) std::rethrow_exception(outcome_->error);
    return outcome_->value.value();
  }
  std::exception_ptr Error() const { return outcome_->error; }

 private:
  struct Outcome {
    std::optional<Value> value;
    std::exception_ptr error;
  };

  static QCoro::Task<> Follow(QCoro::Task<T> task, std::shared_ptr<Outcome> outcome) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        outcome->value.emplace();
      } else {
        outcome->value.emplace(co_await std::move(task));
      }
    } catch (...) {
      outcome->error = std::current_exception();
    }
  }

  std::shared_ptr<Outcome> outcome_;
};

}  // namespace ostrella
