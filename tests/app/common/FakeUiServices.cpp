/*
 * Stands in for the UI services with queued answers. Every call is first recorded in calls_, then
 * passes a Gate. When not holding, the Gate lets the call through at once. When holding, the Gate
 * parks the caller's coroutine handle in held_ until Release resumes the oldest one. After the
 * gate, Next takes the front answer from that method's queue and raises a queued failure inside
 * the caller's coroutine. A call with no answer adds a test failure and returns a default result.
 * Any handles still parked when the fake is destroyed are reported as a failure.
 */
#include "tests/app/common/FakeUiServices.h"

#include <gtest/gtest.h>

#include <utility>

namespace ostrella {

struct FakeUiServices::Gate {
  FakeUiServices& fake;

  // When not holding, the awaiting coroutine goes straight on without suspending, so the call is
  // answered at once.
  bool await_ready() const noexcept { return !fake.holding_; }
  // While holding, the suspended caller's handle is queued in arrival order for Release.
  void await_suspend(std::coroutine_handle<> waiting) { fake.held_.push_back(waiting); }
  void await_resume() const noexcept {}
};

FakeUiServices::~FakeUiServices() {
  if (!held_.empty()) ADD_FAILURE() << held_.size() << " UI call(s) still held at the end";
}

void FakeUiServices::QueueInput(InputDialogResult answer) {
  answers_[Method::ShowInput].emplace_back(std::move(answer));
}

void FakeUiServices::QueueOpenFile(std::optional<QString> path) {
  answers_[Method::PickOpenFile].emplace_back(std::move(path));
}

void FakeUiServices::QueueSaveFile(std::optional<QString> path) {
  answers_[Method::PickSaveFile].emplace_back(std::move(path));
}

void FakeUiServices::QueueDevice(std::optional<QString> name) {
  answers_[Method::ChooseDevice].emplace_back(std::move(name));
}

void FakeUiServices::QueueFailure(Method method, std::exception_ptr error) {
  answers_[method].emplace_back(std::move(error));
}

void FakeUiServices::Release() {
  if (held_.empty()) {
    ADD_FAILURE() << "no UI call is held";
    return;
  }
  // The handle is removed before it is resumed, because the resumed caller may make a new UI call
  // that adds to held_ while resume runs.
  const std::coroutine_handle<> waiting = held_.front();
  held_.pop_front();
  waiting.resume();
}

FakeUiServices::Gate FakeUiServices::Wait() { return Gate{*this}; }

std::optional<FakeUiServices::Answer> FakeUiServices::Next(Method method) {
  // operator[] creates an empty queue for a method that never had an answer queued, which then
  // counts as nothing queued.
  std::deque<Answer>& queue = answers_[method];
  if (queue.empty()) return std::nullopt;
  Answer answer = std::move(queue.front());
  queue.pop_front();
  // A queued failure is raised inside the calling coroutine, so it reaches the code awaiting the
  // task as an exception.
  if (const auto* error = std::get_if<std::exception_ptr>(&answer)) {
    std::rethrow_exception(*error);
  }
  return answer;
}

QCoro::Task<> FakeUiServices::ShowMessage(QString message, QString title) {
  calls_.push_back({.method = Method::ShowMessage, .texts = {message, title}});
  co_await Wait();
  // A message box needs no answer, but taking one from its queue lets a queued failure make the
  // call throw.
  Next(Method::ShowMessage);
}

QCoro::Task<InputDialogResult> FakeUiServices::ShowInput(InputRequest request) {
  calls_.push_back(
      {.method = Method::ShowInput,
       .texts = {request.Title, request.FirstLabel, request.SecondLabel, request.FirstText,
                 request.SecondText, request.ConfirmCaption, request.CancelCaption}});
  co_await Wait();
  const std::optional<Answer> answer = Next(Method::ShowInput);
  if (!answer) {
    ADD_FAILURE() << "no answer queued for the input dialog \"" << request.Title.toStdString()
                  << '"';
    co_return InputDialogResult();
  }
  // The Queue methods put only an InputDialogResult or a failure in this queue, and Next has
  // already raised any failure, so this get matches.
  co_return std::get<InputDialogResult>(*answer);
}

QCoro::Task<std::optional<QString>> FakeUiServices::PickOpenFile() {
  calls_.push_back({.method = Method::PickOpenFile});
  co_return co_await AnswerPath(Method::PickOpenFile);
}

QCoro::Task<std::optional<QString>> FakeUiServices::PickSaveFile(SaveFileRequest request) {
  calls_.push_back({.method = Method::PickSaveFile,
                    .texts = {request.Title, request.SuggestedFileName, request.DefaultExtension},
                    .save_request = request});
  co_return co_await AnswerPath(Method::PickSaveFile);
}

QCoro::Task<std::optional<QString>> FakeUiServices::ChooseDevice(const PackManager& packs,
                                                                 std::optional<QString> current) {
  Call call{.method = Method::ChooseDevice, .packs = &packs};
  // The current name is added only when present, so an empty texts list means the chooser was
  // opened without one.
  if (current) call.texts.append(*current);
  calls_.push_back(std::move(call));
  co_return co_await AnswerPath(Method::ChooseDevice);
}

QCoro::Task<std::optional<QString>> FakeUiServices::AnswerPath(Method method) {
  co_await Wait();
  const std::optional<Answer> answer = Next(method);
  if (!answer) {
    // The method shows as its enum value, for example 3 for PickSaveFile.
    ADD_FAILURE() << "no answer queued for UI call " << static_cast<int>(method);
    co_return std::nullopt;
  }
  // The open, save and device queues receive only optional paths or failures, so this get matches
  // the stored type.
  co_return std::get<std::optional<QString>>(*answer);
}

}  // namespace ostrella
