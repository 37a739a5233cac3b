// Short sessions in a row against one real zelk-host: once the first sessions have warmed the host up, a
// session must leave no memory behind and no session may flood host.log.
// Argument: the zelk-host binary. Runs under with-netns, with-xvfb and with-pulse.
#include <algorithm>

#include <gtest/gtest.h>

#include "cycles.hpp"
#include "zelk/testing/run_all.hpp"

namespace zelk::cycles {
namespace {

const char* g_host_binary = nullptr;

// Sessions 5 to 8 moved the resident size by +0.5 to +1.5 MB in all (allocator noise); a host that
// keeps a session's freed capture, encoder and pipeline memory grew by about 100 MB there.
constexpr long kLastFourBoundKb = 8 * 1024;
// A session writes about twenty lines in all (start, codec, connection states, video, sound, channels,
// end, the stack's set-up messages), three a second at most over these sessions; a stack message
// repeated for every RTCP report or cursor update wrote fifteen a second.
constexpr double kLinesPerSecond = 6.0;

TEST(SessionCycles, LaterSessionsKeepNoMemoryAndNoSessionFloodsTheLog) {
  ASSERT_NE(g_host_binary, nullptr);
  auto host = HostProcess::start(g_host_binary);
  ASSERT_TRUE(host) << host.error().chain();
  std::vector<Sample> samples;
  for (int i = 1; i <= 8; ++i) {
    Sample s = run_session(**host, i, std::chrono::seconds(5));
    ASSERT_TRUE(s.ok) << "session " << i << ": " << s.failure;
    std::printf("session %d: RSS %.1f MB, %d threads, %d files, %d log lines in %.1f s, %d frames\n", i,
                s.rss_kb / 1024.0, s.threads, s.open_files, s.log_lines, s.seconds, s.video_units);
    EXPECT_LE(s.log_lines / s.seconds, kLinesPerSecond) << "session " << i << " wrote " << s.log_lines << " lines";
    samples.push_back(s);
  }
  const long growth = samples[7].rss_kb - samples[3].rss_kb;
  EXPECT_LE(growth, kLastFourBoundKb) << "sessions 5 to 8 added " << growth / 1024.0 << " MB";
  // A socket or a thread may take a moment longer to go; one kept by every session shows in all three.
  auto most = [&](int Sample::*field, int from, int to) {
    int m = 0;
    for (int i = from; i <= to; ++i) m = std::max(m, samples[i].*field);
    return m;
  };
  auto least = [&](int Sample::*field, int from, int to) {
    int m = samples[from].*field;
    for (int i = from; i <= to; ++i) m = std::min(m, samples[i].*field);
    return m;
  };
  EXPECT_LE(least(&Sample::threads, 5, 7), most(&Sample::threads, 1, 3));
  EXPECT_LE(least(&Sample::open_files, 5, 7), most(&Sample::open_files, 1, 3));
}

}  // namespace
}  // namespace zelk::cycles

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) zelk::cycles::g_host_binary = argv[1];
  return zelk::testing::run_all_tests();
}
