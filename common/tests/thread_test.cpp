#include "zelk/thread.hpp"

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(WorkerThread, JoinsWhatEndsAndLetsGoWhatDoesNot) {
  std::atomic<bool> release{false};
  WorkerThread quick("zelk-quick", [] {});
  WorkerThread slow("zelk-slow", [&release] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(quick.join_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(quick.join_until(std::chrono::steady_clock::now()));  // joined before
  EXPECT_FALSE(slow.join_until(std::chrono::steady_clock::now() + 20ms));
  release = true;
  EXPECT_TRUE(slow.join_until(std::chrono::steady_clock::now() + 10s));
}

// A stop ends the pause whenever it comes: an hour-long pause still lets its thread be joined at once.
TEST(SleepUnless, AStopEndsThePause) {
  std::atomic<bool> stop{false}, slept{false};
  WorkerThread sleeper("zelk-sleeper", [&] {
    sleep_unless(stop, std::chrono::hours(1));
    slept = true;
  });
  EXPECT_FALSE(sleeper.join_until(std::chrono::steady_clock::now() + 50ms));
  stop = true;
  EXPECT_TRUE(sleeper.join_until(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(slept.load());
}

TEST(WorkerThread, IsNamedFromTheStart) {
  std::atomic<bool> release{false};
  std::thread t = start_thread("zelk-named-thread-long", [&release] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  char name[32] = {};
  ASSERT_EQ(pthread_getname_np(t.native_handle(), name, sizeof name), 0);
  EXPECT_STREQ(name, "zelk-named-thre");  // 15 bytes kept
  release = true;
  t.join();
}

}  // namespace
}  // namespace zelk
