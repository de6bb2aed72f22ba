#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace ostrella {

// A question a view model puts to its view (which file, which device) without knowing the
// view. The view registers a handler while it is shown and gets a registration that takes the
// handler back when it ends; the most recent registration answers. Asked with no handler
// registered, the answer is none, as if the user had chosen nothing. UI thread only.
template <typename Output>
class Interaction {
  struct State {
    std::vector<std::pair<uint64_t, std::function<QCoro::Task<std::optional<Output>>()>>> handlers;
    uint64_t next_id = 1;
  };

 public:
  // Answers the question: the user's choice, or none when they chose nothing. A failure it
  // raises reaches the view model's caller.
  using Handler = std::function<QCoro::Task<std::optional<Output>>()>;

  // Holds a handler registered; releasing it (or its end) takes the handler back. It may
  // outlive its interaction.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        Release();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
      }
      return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Release(); }

    void Release() {
      if (const std::shared_ptr<State> state = state_.lock()) {
        std::erase_if(state->handlers, [this](const auto& entry) { return entry.first == id_; });
      }
      state_.reset();
      id_ = 0;
    }

   private:
    friend class Interaction;
    Registration(std::weak_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}

    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };

  [[nodiscard]] Registration RegisterHandler(Handler handler) {
    const uint64_t id = state_->next_id++;
    state_->handlers.emplace_back(id, std::move(handler));
    return Registration(state_, id);
  }

  QCoro::Task<std::optional<Output>> Handle() const {
    if (state_->handlers.empty()) co_return std::nullopt;
    // A copy: the registration may be released while the handler waits for the user, and the
    // handler's coroutine still reads the closure it was started from.
    const Handler handler = state_->handlers.back().second;
    co_return co_await handler();
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ostrella
