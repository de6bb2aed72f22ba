/*
 * Builds the messages of the exception hierarchy and flattens an exception chain into one line.
 * Each derived constructor passes a fixed type name and its text to the protected base
 * constructor, and a missing message becomes the generic text naming the type. FullExceptionText
 * walks the Inner() links, rethrowing each stored exception_ptr to reach its object.
 */
#include "core/Utils/Exceptions.h"

#include <typeinfo>

#include "core/Utils/TypeName.h"

namespace ostrella {

std::string GenericExceptionText(std::string_view type_name) {
  return "Exception of type '" + std::string(type_name) + "' was thrown.";
}

Exception::Exception(std::string message, std::exception_ptr inner)
    : Exception("Exception", std::move(message), inner) {}

Exception::Exception() : Exception("Exception", std::nullopt, nullptr) {}

// Only the std::nullopt path gets the generic text; an empty string given as the message stays
// empty.
Exception::Exception(std::string_view type_name, std::optional<std::string> message,
                     std::exception_ptr inner)
    : type_name_(type_name),
      message_(message ? std::move(*message) : GenericExceptionText(type_name)),
      inner_(inner) {}

ArgumentNullError::ArgumentNullError(std::string_view parameter)
    : ArgumentError("ArgumentNullException",
                    "Value cannot be null. (Parameter '" + std::string(parameter) + "')", nullptr) {
}

// With no detail, ArgumentOutOfRangeError("count") reads "Specified argument was out of the range
// of valid values. (Parameter 'count')".
ArgumentOutOfRangeError::ArgumentOutOfRangeError(std::string_view parameter,
                                                 std::string_view detail)
    : ArgumentError("ArgumentOutOfRangeException",
                    (detail.empty() ? std::string("Specified argument was out of the range of "
                                                  "valid values.")
                                    : std::string(detail)) +
                        " (Parameter '" + std::string(parameter) + "')",
                    nullptr) {}

ObjectDisposedError::ObjectDisposedError(std::string_view object_name)
    : InvalidOperationError(
          "ObjectDisposedException",
          "Cannot access a disposed object. Object name: '" + std::string(object_name) + "'.",
          nullptr) {}

IndexOutOfRangeError::IndexOutOfRangeError()
    : Exception("IndexOutOfRangeException", "Index was outside the bounds of the array.", nullptr) {
}

namespace {

std::string OneLevel(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const Exception*>(&e)) {
    return ours->TypeName() + ": " + ours->Message();
  }
  // Exceptions outside this hierarchy show their demangled dynamic type and what().
  return DemangledTypeName(typeid(e)) + ": " + e.what();
}

}  // namespace

std::string FullExceptionText(const std::exception& e) {
  std::string text = OneLevel(e);
  const auto* ours = dynamic_cast<const Exception*>(&e);
  std::exception_ptr inner = ours ? ours->Inner() : nullptr;
  // A cycle cannot form through exception_ptr, but cap the depth all the same.
  for (int depth = 0; inner && depth < 16; ++depth) {
    // Each pass rethrows the current link to catch it by type. A non-std exception ends the chain
    // with a marker, and at most 16 inner levels are added, as in "IOException: a --->
    // TimeoutException: b".
    try {
      std::rethrow_exception(inner);
    } catch (const std::exception& next) {
      text += " ---> " + OneLevel(next);
      const auto* next_ours = dynamic_cast<const Exception*>(&next);
      inner = next_ours ? next_ours->Inner() : nullptr;
    } catch (...) {
      text += " ---> (unknown exception)";
      inner = nullptr;
    }
  }
  return text;
}

}  // namespace ostrella
