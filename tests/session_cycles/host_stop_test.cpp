// Stopping a real zelk-host with SIGINT or SIGTERM, idle and while a viewer streams, and the system
// service while its agent serves a viewer, many times over on one processor shared with busy loops: every
// stop ends the host (the agent) with exit code 0, and an open session ends through its own teardown
// before the process goes.
// Argument: the zelk-host binary. Runs under with-netns, with-xvfb and with-pulse.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cycles.hpp"
#include "zelk/testing/run_all.hpp"

namespace zelk::cycles {
namespace {

using namespace std::chrono_literals;

const char* g_host_binary = nullptr;

// The last processor this test may use, with busy loops on it for the fixture's life (two unless a test
// adds more): child processes of the test, each spinning on that processor alone, killed and reaped at
// the end, and killed by the kernel with the test if it dies first.
class BusyCore : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cpu_ = i;
    spin(2);
  }
  void TearDown() override {
    for (pid_t pid : spinners_) ::kill(pid, SIGKILL);
    for (pid_t pid : spinners_) ::waitpid(pid, nullptr, 0);
  }

  void spin(int more) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    const pid_t parent = ::getpid();
    for (int i = 0; i < more; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Only system calls between fork and the loop: the parent has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        (void)::sched_setaffinity(0, sizeof one, &one);
        volatile unsigned long turns = 0;
        for (;;) turns = turns + 1;
      }
      spinners_.push_back(pid);
    }
  }

  static std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string log_of(const HostProcess& host) { return read_file(host.log_file()); }

  static std::string describe(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
  }

  int cpu_ = 0;
  std::vector<pid_t> spinners_;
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

// The service gives its agent 3 s from SIGTERM to SIGKILL. Stopped while the agent streams to a viewer,
// with six busy loops on the one processor of the service and the agent, the agent's own stop (the
// session's end through its teardown first) fits that: the agent ends with exit code 0, never killed.
// ZELK_SERVICE_STOPS sets the number of stops (5).
TEST_F(BusyCore, ServiceStopsWhileItsAgentStreamsEndTheAgentWithinItsGrace) {
#ifndef ZELK_TEST_HOOKS
  GTEST_SKIP() << "the service's console session and system folders come from the test hooks";
#endif
  ASSERT_NE(g_host_binary, nullptr);
  spin(4);
  const char* count = std::getenv("ZELK_SERVICE_STOPS");
  const int stops = count ? std::atoi(count) : 5;
  std::uniform_int_distribution<int> hold_ms(0, 3000);
  std::vector<double> took;
  for (int i = 0; i < stops; ++i) {
    auto service = HostProcess::start_service(g_host_binary, cpu_);
    ASSERT_TRUE(service) << service.error().chain();
    int status = -1;
    Sample s = run_session_until(**service, std::chrono::milliseconds(hold_ms(rng_)), [&] {
      const auto t0 = std::chrono::steady_clock::now();
      status = (*service)->stop(SIGTERM);
      took.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    });
    ASSERT_TRUE(s.ok) << "stop " << i << ": " << s.failure;
    const std::string service_log = read_file((*service)->service_log());
    const std::string agent_log = log_of(**service);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stop " << i << ": the service's " << describe(status)
                                                                  << "\n" << service_log;
    EXPECT_NE(service_log.find("yardımcı süreç durdu (çıkış kodu 0)"), std::string::npos)
        << "stop " << i << ": the agent did not end by itself with exit code 0\n" << service_log << agent_log;
    EXPECT_EQ(service_log.find("SIGKILL"), std::string::npos) << "stop " << i << "\n" << service_log << agent_log;
    const auto stopping = agent_log.find("zelk_host: kapanıyor");
    ASSERT_NE(stopping, std::string::npos) << agent_log;
    EXPECT_NE(agent_log.find("oturum host tarafından kapatıldı", stopping), std::string::npos) << agent_log;
    EXPECT_NE(agent_log.find("oturum bitti", stopping), std::string::npos) << agent_log;
  }
  if (!took.empty()) {
    std::sort(took.begin(), took.end());
    std::printf("service stops: %zu, seconds min %.2f median %.2f max %.2f\n", took.size(), took.front(),
                took[took.size() / 2], took.back());
  }
}

}  // namespace
}  // namespace zelk::cycles

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) zelk::cycles::g_host_binary = argv[1];
  return zelk::testing::run_all_tests();
}
