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
