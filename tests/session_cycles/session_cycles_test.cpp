// Short sessions in a row against one real zelk-host: once the first sessions have warmed the host up, a
// session must leave no memory behind and no session may flood host.log.
// Argument: the zelk-host binary. Runs under with-netns, with-xvfb and with-pulse.
#include <gtest/gtest.h>

#include "cycles.hpp"

namespace zelk::cycles {
namespace {

const char* g_host_binary = nullptr;

// Measured after the fix on 1920x1080: the last four of eight sessions moved the resident size by -1 to
// +2 MB in total (allocator noise); a host that keeps a session's pipeline or buffers grows tens of MB
// per session.
constexpr long kLastFourBoundKb = 12 * 1024;
// A quiet session writes about a dozen lines in all (session start, codec, connection states, video
// start and end, teardown); a repeating stack message writes several a second.
constexpr double kLinesPerSecond = 4.0;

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
  EXPECT_EQ(samples[7].threads, samples[3].threads);
  EXPECT_EQ(samples[7].open_files, samples[3].open_files);
}

}  // namespace
}  // namespace zelk::cycles

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) zelk::cycles::g_host_binary = argv[1];
  return RUN_ALL_TESTS();
}
