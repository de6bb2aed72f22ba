#pragma once

#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <future>
#include <optional>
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

}  // namespace worker_detail

// Runs `work` on Qt's thread pool and waits for it without blocking the UI thread. The
// awaiting coroutine resumes on the UI thread with the result, or with the very exception the
// work raised (a DAPAccessIntf::NoAckError is still caught as one).
template <typename F>
auto RunOnWorker(F work) -> QCoro::Task<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  using Outcome = worker_detail::Outcome<T>;
  Outcome outcome = co_await QtConcurrent::run([work = std::move(work)]() mutable -> Outcome {
    Outcome result;
    try {
      if constexpr (std::is_void_v<T>) {
        work();
      } else {
        result.value.emplace(work());
      }
    } catch (...) {
      result.error = std::current_exception();
    }
    return result;
  });
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

// Waits for a std::future (a chip operation runs on a thread of its own) without blocking the
// UI thread; its exception keeps its type.
template <typename T>
QCoro::Task<T> AwaitFuture(std::future<T> future) {
  co_return co_await RunOnWorker([future = std::move(future)]() mutable { return future.get(); });
}

}  // namespace ostrella
