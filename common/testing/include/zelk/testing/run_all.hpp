#pragma once
// A test program's run as ctest is to count it: a program that ran tests and all of them skipped (no
// root, no namespace, no kernel support here) ends with kSkipped, which every test entry is registered
// to report as skipped rather than passed. A program where some tests passed and others skipped passed:
// its skipped tests are listed in its output ("[  SKIPPED ]"), as are the screenshots and pending cases
// only run on request beside tests that did run.
#include <gtest/gtest.h>

namespace zelk::testing {

inline constexpr int kSkipped = 77;

inline int run_all_tests() {
  const int failed = RUN_ALL_TESTS();
  const auto& run = *::testing::UnitTest::GetInstance();
  if (failed == 0 && run.skipped_test_count() > 0 && run.successful_test_count() == 0) return kSkipped;
  return failed;
}

}  // namespace zelk::testing
