#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace ostrella {

// The base of every error the system raises. The message is the text meant for the user;
// an optional inner exception keeps the cause. Catch by reference and rethrow with `throw;`
// or std::exception_ptr so the dynamic type survives the trip up to the application.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message, std::exception_ptr inner = nullptr);
  // Raised without a message: the text names the type, as the platform's generic text does.
  Exception();

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  std::exception_ptr Inner() const noexcept { return inner_; }
  // The exception's own type name, for example "DAPAccessIntf.TransferFaultError".
  const std::string& TypeName() const noexcept { return type_name_; }

 protected:
  Exception(std::string_view type_name, std::optional<std::string> message,
            std::exception_ptr inner);

 private:
  std::string type_name_;
  std::string message_;
  std::exception_ptr inner_;
};

// "Exception of type 'X' was thrown." for an exception raised without a message of its own.
std::string GenericExceptionText(std::string_view type_name);

// The full text of an exception for diagnostic lines: type name, ": ", message, then the
// chain of inner exceptions, each introduced by " ---> ".
std::string FullExceptionText(const std::exception& e);

// The kinds of failure that subsystem 2 and the platform-like layers raise. Each derives
// directly from Exception; callers tell only the probe's no-acknowledge error apart.
class ArgumentError : public Exception {
 public:
  explicit ArgumentError(std::string message, std::exception_ptr inner = nullptr)
      : Exception("ArgumentException", std::move(message), inner) {}
  ArgumentError() : Exception("ArgumentException", std::nullopt, nullptr) {}

 protected:
  using Exception::Exception;
};

class ArgumentNullError : public ArgumentError {
 public:
  explicit ArgumentNullError(std::string_view parameter);
};

class ArgumentOutOfRangeError : public ArgumentError {
 public:
  explicit ArgumentOutOfRangeError(std::string_view parameter, std::string_view detail = {});
};

class InvalidOperationError : public Exception {
 public:
  explicit InvalidOperationError(std::string message, std::exception_ptr inner = nullptr)
      : Exception("InvalidOperationException", std::move(message), inner) {}
  // Raised without a message of its own: the text names the type.
  InvalidOperationError() : Exception("InvalidOperationException", std::nullopt, nullptr) {}

 protected:
  using Exception::Exception;
};

class ObjectDisposedError : public InvalidOperationError {
 public:
  explicit ObjectDisposedError(std::string_view object_name);
};

class NotSupportedError : public Exception {
 public:
  explicit NotSupportedError(std::string message, std::exception_ptr inner = nullptr)
      : Exception("NotSupportedException", std::move(message), inner) {}
};

class NotImplementedError : public Exception {
 public:
  NotImplementedError() : Exception("NotImplementedException", std::nullopt, nullptr) {}
};

// An index outside a reply or a buffer: the platform's default text, no text of our own.
class IndexOutOfRangeError : public Exception {
 public:
  IndexOutOfRangeError();
};

// A value too large for its destination, or an address range that cannot be represented.
class OverflowError : public Exception {
 public:
  explicit OverflowError(std::string message)
      : Exception("OverflowException", std::move(message), nullptr) {}
};

class TimeoutError : public Exception {
 public:
  explicit TimeoutError(std::string message)
      : Exception("TimeoutException", std::move(message), nullptr) {}
};

class IoError : public Exception {
 public:
  explicit IoError(std::string message, std::exception_ptr inner = nullptr)
      : Exception("IOException", std::move(message), inner) {}
};

}  // namespace ostrella
