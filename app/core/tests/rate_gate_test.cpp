#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "core/rate_gate.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

// A flood of offers (as of a host's clipboard texts) runs at most once per interval, and the last
// offer runs once the interval is over.
TEST(LatestEvery, AFloodRunsOncePerIntervalAndTheLastOfferArrives) {
  testing::app();
  LatestEvery gate(100);
  int runs = 0, last = -1;
  QElapsedTimer elapsed;
  elapsed.start();
  for (int i = 0; i < 20000; ++i) {
    gate.offer([&, i] {
      ++runs;
      last = i;
    });
    if (i % 1000 == 0) QCoreApplication::processEvents();
  }
  EXPECT_GE(runs, 1);  // the first offer ran at once
  ASSERT_TRUE(testing::spinUntil([&] { return last == 19999; }));
  EXPECT_LE(runs, elapsed.elapsed() / 100 + 2) << elapsed.elapsed() << " ms";

  // After a quiet interval, an offer runs at once.
  testing::spinUntil([] { return false; }, 150);
  gate.offer([&] { last = -2; });
  EXPECT_EQ(last, -2);
}

}  // namespace
}  // namespace zelk::app
