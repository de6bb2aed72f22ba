#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "core/Utils/Exceptions.h"

namespace ostrella {

// The result of a register or memory read: either a value read at once, or a deferred
// function that performs the read when Value() is asked for. The deferred function runs on
// every call; nothing is cached, so a caller that needs the value twice keeps it.
template <typename T>
class DelayResult {
 public:
  static DelayResult FromValue(T value) {
    DelayResult result;
    result.stored_ = std::move(value);
    return result;
  }
  static DelayResult FromCallback(std::function<T()> callback) {
    DelayResult result;
    result.callback_ = std::move(callback);
    return result;
  }

  bool HasStoredValue() const { return stored_.has_value(); }

  T Value() const {
    if (stored_) return *stored_;
    if (callback_) return callback_();
    throw Exception();
  }

 private:
  DelayResult() = default;

  std::optional<T> stored_;
  std::function<T()> callback_;
};

}  // namespace ostrella
