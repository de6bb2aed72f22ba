#pragma once

#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

namespace ostrella {

namespace worker_detail {

// What a worker hands back: its value or the exception it raised, carried as it is. Qt would
// wrap a foreign exception in QUnhandledException and lose its type on the way.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

template <>
struct Outcome<void> {
  std::exception_ptr error;
};

// Calls `produce` and keeps what comes of it.
template <typename T, typename F>
Outcome<T> Capture(F& produce) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      produce();
    } else {
      outcome.value.emplace(produce());
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  return outcome;
}

// The value kept, or the exception kept, raised again.
template <typename T>
T Unwrap(Outcome<T> outcome) {
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
}

}  // namespace worker_detail

// Runs `work` on Qt's thread pool and waits for it without blocking the UI thread. The
// awaiting coroutine resumes on the UI thread with the result, or with the very exception the
// work raised (a DAPAccessIntf::NoAckError is still caught as one).
//
// Name a lambda that captures by value before the co_await that hands it over:
//   auto read = [options] { ... };
//   co_await RunOnWorker(std::move(read));
// GCC 12 miscompiles such a lambda written inside a co_await expression (its captures are
// destroyed twice), in the caller's coroutine, so no callee can guard against it.
template <typename F>
auto RunOnWorker(F work) -> QCoro::Task<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  using Outcome = worker_detail::Outcome<T>;
  auto job = [work = std::move(work)]() mutable { return worker_detail::Capture<T>(work); };
  QFuture<Outcome> running = QtConcurrent::run(std::move(job));
  Outcome outcome = co_await running;
  co_return worker_detail::Unwrap(std::move(outcome));
}

// Waits for a std::future (a chip operation runs on a thread of its own) without blocking the
// UI thread; its exception keeps its type. The wait happens on a thread of its own, not on Qt's
// pool: an operation lasts minutes, and on a one-core machine the pool has a single thread,
// which file reads and saves must still find free meanwhile.
template <typename T>
QCoro::Task<T> AwaitFuture(std::future<T> future) {
  using Outcome = worker_detail::Outcome<T>;
  auto promise = std::make_shared<QPromise<Outcome>>();
  QFuture<Outcome> answered = promise->future();
  promise->start();
  auto wait = [promise, future = std::move(future)]() mutable {
    auto get = [&future] { return future.get(); };
    promise->addResult(worker_detail::Capture<T>(get));
    promise->finish();
  };
  std::thread(std::move(wait)).detach();
  Outcome outcome = co_await answered;
  co_return worker_detail::Unwrap(std::move(outcome));
}

}  // namespace ostrella
