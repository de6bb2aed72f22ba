/*
 * Checks the exception types: their messages, type names, defaults, the text of an inner-exception
 * chain, and that rethrowing keeps the derived type.
 */
#include "core/Utils/Exceptions.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace ostrella {
namespace {

TEST(ExceptionsTest, MessagesTypesAndInnerChain) {
  const NotSupportedError plain("不支持整片擦除");
  EXPECT_STREQ(plain.what(), "不支持整片擦除");
  EXPECT_EQ(plain.TypeName(), "NotSupportedException");

  const Exception without_message;
  // With no message given, the text is built from the type name.
  EXPECT_EQ(without_message.Message(), "Exception of type 'Exception' was thrown.");

  EXPECT_EQ(ArgumentNullError("provider").Message(),
            "Value cannot be null. (Parameter 'provider')");
  EXPECT_NE(ObjectDisposedError("LoggerFactory").Message().find("LoggerFactory"),
            std::string::npos);

  std::exception_ptr inner;
  try {
    throw std::runtime_error("usb gone");
  } catch (...) {
    inner = std::current_exception();
  }
  const Exception outer("向探针 X 写入数据时发生错误", inner);
  // The chain joins each exception's type name and message with " ---> ", inner one last.
  EXPECT_EQ(FullExceptionText(outer),
            "Exception: 向探针 X 写入数据时发生错误 ---> std::runtime_error: usb gone");
}

TEST(ExceptionsTest, RethrowKeepsTheDynamicType) {
  std::exception_ptr caught;
  try {
    try {
      throw InvalidOperationError("设备已关闭");
    } catch (const Exception&) {
      caught = std::current_exception();
    }
    // exception_ptr keeps the thrown object, so the rethrow can still be caught as
    // InvalidOperationError.
    std::rethrow_exception(caught);
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.Message(), "设备已关闭");
    return;
  } catch (...) {
  }
  // Reached only when the rethrow was caught by the catch-all, meaning the derived type was lost.
  FAIL() << "type lost on rethrow";
}

}  // namespace
}  // namespace ostrella
