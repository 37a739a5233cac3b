#include "zelk/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace zelk {
namespace {

// Callers act on the system's error number, never on its text: it stays with the error through every
// context added, by copy or by move, and an error of the program's own has none.
TEST(ErrorTest, TheSystemErrorNumberStaysThroughEveryContext) {
  const Error refused = Error::system(EPERM);
  EXPECT_EQ(refused.message(), "Operation not permitted");
  const Error from_errno = Error::from_errno(EACCES, "açılamadı");
  struct Case {
    const char* what;
    Error error;
    int os_error;
  } cases[] = {
      {"system", refused, EPERM},
      {"copied into a context", refused.context("yerel API açılamadı"), EPERM},
      {"moved into two contexts", Error::system(EADDRINUSE).context("a").context("b"), EADDRINUSE},
      {"from_errno with a context", from_errno, EACCES},
      {"the program's own", Error("kurulu değil").context("kaldırılamadı"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.os_error(), c.os_error) << c.what;
  EXPECT_EQ(from_errno.chain(), "açılamadı: Permission denied (os error 13)");
}

}  // namespace
}  // namespace zelk
