/*
 * Tests the threading helpers and two small building blocks the view models rest on. RunOnWorker
 * runs a function on a pool thread and rethrows its exception with the original type. AwaitFuture
 * waits for a std::future without occupying a pool thread and resumes on the UI thread. A Command
 * refuses a second Execute while its run is going, and a HexDocument writes through the shared
 * byte buffer it was given.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <QThreadPool>
#include <stdexcept>
#include <thread>

#include "app/Controls/HexDocument.h"
#include "app/ViewModels/Command.h"
#include "app/ViewModels/Worker.h"
#include "core/Probes/DapAccess/DAPAccessIntf.h"

namespace ostrella {
namespace {

TEST(WorkerTest, AnExceptionFromTheWorkerKeepsItsType) {
  bool caught_by_type = false;
  bool done = false;
  // The coroutine reads its captures through the closure after it resumes: the closure must
  // outlive it, so it is named, not a temporary.
  const auto body = [&]() -> QCoro::Task<> {
    try {
      co_await RunOnWorker([]() -> int { throw DAPAccessIntf::NoAckError(); });
    } catch (const DAPAccessIntf::NoAckError&) {
      caught_by_type = true;
    }
    done = true;
  };
  auto task = body();
  // qWaitFor spins the event loop, which the coroutine needs in order to resume on this thread
  // once the worker has finished.
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
  EXPECT_TRUE(caught_by_type);
}

TEST(WorkerTest, AFutureIsAwaitedOffTheUiThreadAndResumesOnIt) {
  std::promise<int> promise;
  const auto ui_thread = std::this_thread::get_id();
  std::optional<int> value;
  std::thread::id resumed_on;
  const auto body = [&]() -> QCoro::Task<> {
    value = co_await AwaitFuture(promise.get_future());
    resumed_on = std::this_thread::get_id();
  };
  auto task = body();
  std::thread([&promise] { promise.set_value(42); }).detach();
  ASSERT_TRUE(QTest::qWaitFor([&] { return value.has_value(); }, 10000));
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(resumed_on, ui_thread);
}

TEST(WorkerTest, AnAwaitedFutureLeavesThePoolFreeForOtherWork) {
  // As on a one-core machine: a single pool thread.
  QThreadPool& pool = *QThreadPool::globalInstance();
  const int threads = pool.maxThreadCount();
  // With one pool thread, an AwaitFuture that blocked a pool thread would starve the RunOnWorker
  // job, so read would stay false until the timeout.
  pool.setMaxThreadCount(1);
  std::promise<int> operation;
  bool operation_done = false;
  const auto wait_for_operation = [&]() -> QCoro::Task<> {
    co_await AwaitFuture(operation.get_future());
    operation_done = true;
  };
  auto waiting = wait_for_operation();

  bool read = false;
  const auto read_a_file = [&]() -> QCoro::Task<> {
    auto job = [] { return 7; };
    co_await RunOnWorker(std::move(job));
    read = true;
  };
  auto reading = read_a_file();
  EXPECT_TRUE(QTest::qWaitFor([&] { return read; }, 10000));
  // The read finished while the operation was still pending, so the two never competed for the
  // single pool thread.
  EXPECT_FALSE(operation_done);
  operation.set_value(1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return operation_done; }, 10000));
  pool.setMaxThreadCount(threads);
}

TEST(CommandTest, CannotStartAgainWhileItsRunIsGoing) {
  int runs = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  Command command([&]() -> QCoro::Task<> {
    ++runs;
    auto wait = [released] { released.wait(); };
    co_await RunOnWorker(std::move(wait));
  });
  std::vector<bool> can_execute;
  QObject::connect(&command, &Command::CanExecuteChanged,
                   [&](bool now) { can_execute.push_back(now); });
  // The first Execute disables the command at once; the second returns without starting the body,
  // so runs stays 1.
  auto first = command.Execute();
  EXPECT_FALSE(command.CanExecute());
  auto second = command.Execute();
  EXPECT_EQ(runs, 1);
  release.set_value();
  ASSERT_TRUE(QTest::qWaitFor([&] { return command.CanExecute(); }, 10000));
  // Each change of CanExecute is signalled exactly once: false on starting, true when the worker
  // job ends.
  EXPECT_EQ(can_execute, (std::vector<bool>{false, true}));
}

TEST(HexDocumentTest, EditsChangeTheCallersBytesInPlace) {
  auto bytes = std::make_shared<HexDocument::Bytes>(HexDocument::Bytes{1, 2, 3});
  HexDocument document(bytes);
  document.SetByte(1, 0xAB);
  EXPECT_EQ((*bytes)[1], 0xAB);
  EXPECT_TRUE(document.IsModified());
  // Valid indices run from 0 to size minus 1, so 3 is one past the end of the three bytes.
  EXPECT_THROW(document.SetByte(3, 0), ArgumentOutOfRangeError);
}

}  // namespace
}  // namespace ostrella
