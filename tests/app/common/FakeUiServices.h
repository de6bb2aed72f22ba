#pragma once

#include <QString>
#include <QStringList>
#include <coroutine>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "app/ViewModels/UiServices.h"

namespace ostrella {

// UI services for tests: nothing is shown. Every call is recorded with its arguments and
// answered from queues that the test fills, either at once or, while holding, only when the
// test releases it (to look at a view model while its box is "open").
class FakeUiServices final : public UiServices {
 public:
  enum class Method { ShowMessage, ShowInput, PickOpenFile, PickSaveFile, ChooseDevice };

  struct Call {
    Method method;
    // The text arguments in the interface's order: message and title; the input dialog's
    // seven texts; none for the open picker; the save picker's title, suggested file name and
    // default extension; the chooser's current name when there is one.
    QStringList texts{};
    SaveFileRequest save_request{};      // PickSaveFile only
    const PackManager* packs = nullptr;  // ChooseDevice only
  };

  FakeUiServices() = default;
  FakeUiServices(const FakeUiServices&) = delete;
  FakeUiServices& operator=(const FakeUiServices&) = delete;
  // Fails the test when calls are still held: their callers would never go on.
  ~FakeUiServices() override;

  // Answers, each taken by the next call of its kind. A message box needs none; any other call
  // without one fails the test and answers as a cancelled dialog would.
  void QueueInput(InputDialogResult answer);
  void QueueOpenFile(std::optional<QString> path);
  void QueueSaveFile(std::optional<QString> path);
  void QueueDevice(std::optional<QString> name);
  // The next call of `method` fails with `error`, as a failing window would.
  void QueueFailure(Method method, std::exception_ptr error);

  // While holding, every call is recorded and then waits until the test releases it.
  void SetHolding(bool holding) { holding_ = holding; }
  size_t HeldCount() const { return held_.size(); }
  // Answers the oldest waiting call; its caller runs on before Release returns.
  void Release();

  const std::vector<Call>& Calls() const { return calls_; }

  QCoro::Task<> ShowMessage(QString message, QString title) override;
  QCoro::Task<InputDialogResult> ShowInput(InputRequest request) override;
  QCoro::Task<std::optional<QString>> PickOpenFile() override;
  QCoro::Task<std::optional<QString>> PickSaveFile(SaveFileRequest request) override;
  QCoro::Task<std::optional<QString>> ChooseDevice(const PackManager& packs,
                                                   std::optional<QString> current) override;

 private:
  using Answer = std::variant<InputDialogResult, std::optional<QString>, std::exception_ptr>;
  struct Gate;

  Gate Wait();
  // The queued answer of the next call of `method`, none when nothing is queued; a queued
  // failure is raised.
  std::optional<Answer> Next(Method method);
  QCoro::Task<std::optional<QString>> AnswerPath(Method method);

  std::vector<Call> calls_;
  std::map<Method, std::deque<Answer>> answers_;
  bool holding_ = false;
  std::deque<std::coroutine_handle<>> held_;
};

}  // namespace ostrella
