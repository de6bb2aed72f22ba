// The child that runs a test's body as an unprivileged user is bounded in time: a child that
// hangs (on a lock that another thread of the test process held at the fork) ends as a failure
// that says so instead of holding up the run, whatever the test process did with SIGALRM.
#include "tests/common/Unprivileged.h"

#ifndef _WIN32
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace ostrella {
namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;

TEST(UnprivilegedTest, AChildThatDoesNotEndInTimeIsStoppedAndReportedAsAFailure) {
  if (!test::AsUnprivilegedUser([] { return std::string(); })) {
    GTEST_SKIP() << "root's rights cannot be given up in this environment";
  }
  // What is left of the bound when the body runs: it was set in the child, before the body.
  const std::optional<std::string> left =
      test::AsUnprivilegedUser([] { return std::to_string(alarm(0)); });
  ASSERT_TRUE(left);
  EXPECT_GT(std::stoi(*left), 0);
  EXPECT_LE(std::stoi(*left), test::kChildTimeLimit.count());

  // The body stands in for the hang by raising at once the signal that the bound would send.
  const struct {
    const char* what;
    bool ignored;
    bool blocked;
  } cases[] = {
      {"as it comes", false, false},
      {"ignored by the test process", true, false},
      {"blocked in the test's thread", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct sigaction disposition {};
    disposition.sa_handler = c.ignored ? SIG_IGN : SIG_DFL;
    sigset_t blocked;
    sigemptyset(&blocked);
    if (c.blocked) sigaddset(&blocked, SIGALRM);
    struct sigaction saved_disposition {};
    sigset_t saved_mask;
    sigaction(SIGALRM, &disposition, &saved_disposition);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);

    EXPECT_THAT(
        [] {
          test::AsUnprivilegedUser([] {
            raise(SIGALRM);
            return std::string("went on past the bound");
          });
        },
        ThrowsMessage<std::runtime_error>(HasSubstr("did not end within " +
                                                    std::to_string(test::kChildTimeLimit.count()) +
                                                    " s and was stopped")));

    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGALRM, &saved_disposition, nullptr);
  }
}

}  // namespace
}  // namespace ostrella
#endif
