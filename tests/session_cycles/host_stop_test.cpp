// Stopping a real zelk-host with SIGINT or SIGTERM, idle and while a viewer streams, many times over on
// one processor shared with busy loops: every stop ends the host with exit code 0, and an open session
// ends through its own teardown before the process goes.
// Argument: the zelk-host binary. Runs under with-netns, with-xvfb and with-pulse.
#include <sched.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cycles.hpp"

namespace zelk::cycles {
namespace {

using namespace std::chrono_literals;

const char* g_host_binary = nullptr;

// The last processor this test may use, with two threads spinning on it for the fixture's life.
class BusyCore : public testing::Test {
 protected:
  void SetUp() override {
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cpu_ = i;
    for (int i = 0; i < 2; ++i) {
      spinners_.emplace_back([this] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu_, &one);
        (void)::sched_setaffinity(0, sizeof one, &one);
        while (!done_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  void TearDown() override {
    done_ = true;
    for (auto& t : spinners_) t.join();
  }

  std::string log_of(const HostProcess& host) {
    std::ifstream in(host.log_file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static std::string describe(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
  }

  int cpu_ = 0;
  std::atomic<bool> done_{false};
  std::vector<std::thread> spinners_;
  std::mt19937 rng_{std::random_device{}()};
};

TEST_F(BusyCore, StopsWhileAViewerStreamsEndTheSessionFirstAndExitCleanly) {
  ASSERT_NE(g_host_binary, nullptr);
  constexpr int kStops = 8;
  std::uniform_int_distribution<int> hold_ms(0, 3000);
  for (int i = 0; i < kStops; ++i) {
    const int sig = i % 2 == 0 ? SIGINT : SIGTERM;
    auto host = HostProcess::start(g_host_binary, cpu_);
    ASSERT_TRUE(host) << host.error().chain();
    int status = -1;
    Sample s = run_session_until(**host, std::chrono::milliseconds(hold_ms(rng_)), [&] { status = (*host)->stop(sig); });
    ASSERT_TRUE(s.ok) << "stop " << i << ": " << s.failure;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stop " << i << " (" << strsignal(sig)
                                                                  << "): " << describe(status);
    // The session's own end, after the stop and before the process went: its threads were stopped and
    // joined by its teardown.
    const std::string log = log_of(**host);
    const auto stopping = log.find("zelk_host: kapanıyor");
    ASSERT_NE(stopping, std::string::npos) << log;
    EXPECT_NE(log.find("oturum host tarafından kapatıldı", stopping), std::string::npos) << log;
    EXPECT_NE(log.find("oturum bitti", stopping), std::string::npos) << log;
    // A thread slower than usual is named and waited for; only one given up on is a fault.
    EXPECT_EQ(log.find("sn içinde de bitmedi"), std::string::npos) << log;
  }
}

TEST_F(BusyCore, StopsAtRandomMomentsOfAnIdleHostExitCleanly) {
  ASSERT_NE(g_host_binary, nullptr);
  constexpr int kStops = 20;
  std::uniform_int_distribution<int> after_ms(0, 500);
  for (int i = 0; i < kStops; ++i) {
    const int sig = i % 2 == 0 ? SIGINT : SIGTERM;
    auto host = HostProcess::start(g_host_binary, cpu_);  // returns once the local API answers
    ASSERT_TRUE(host) << host.error().chain();
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms(rng_)));  // the moment, not a wait
    const int status = (*host)->stop(sig);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stop " << i << " (" << strsignal(sig)
                                                                  << "): " << describe(status);
  }
}

}  // namespace
}  // namespace zelk::cycles

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) zelk::cycles::g_host_binary = argv[1];
  return RUN_ALL_TESTS();
}
