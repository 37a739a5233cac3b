#include "service/service.hpp"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "conn/listener.hpp"
#include "log/log.hpp"
#include "service/handover.hpp"
#include "zelk/cat.hpp"

namespace zelk::service {
namespace {

using platform::ServiceState;
using namespace std::chrono_literals;

// A service manager that answers queries from a script and counts starts.
struct ScriptedManager : platform::ServiceManager {
  std::deque<Result<ServiceState>> answers;
  Result<ServiceState> last = ServiceState::Stopped;
  Status start_result;
  int starts = 0;
  int queries = 0;
  Result<ServiceState> query(const std::string&) override {
    ++queries;
    if (!answers.empty()) {
      last = answers.front();
      answers.pop_front();
    }
    return last;
  }
  Status start(const std::string&) override {
    ++starts;
    return start_result;
  }
};

struct ServiceTest : ::testing::Test {
  std::shared_ptr<ScriptedManager> m = std::make_shared<ScriptedManager>();
  std::chrono::milliseconds slept{0};
  std::vector<std::string> lines;
  void SetUp() override {
    set_manager_for_tests(m);
    set_sleep_for_tests([this](std::chrono::milliseconds d) { slept += d; });
    log::set_sink_for_tests([this](log::Level, std::string_view, std::string_view msg) { lines.emplace_back(msg); });
  }
  void TearDown() override {
    log::set_sink_for_tests(nullptr);
    set_manager_for_tests(nullptr);
    set_sleep_for_tests(nullptr);
  }
};

TEST_F(ServiceTest, Queries) {
  const struct { Result<ServiceState> state; bool installed, running; } cases[] = {
      {ServiceState::NotInstalled, false, false}, {ServiceState::Stopped, true, false},
      {ServiceState::StartPending, true, true},   {ServiceState::Running, true, true},
      {ServiceState::StopPending, true, false},   {Error("no systemd"), false, false},
  };
  for (const auto& c : cases) {
    m->last = c.state;
    EXPECT_EQ(is_installed(), c.installed);
    EXPECT_EQ(is_running(), c.running);
  }
}

TEST_F(ServiceTest, EnsureRunningStartsAndWaits) {
  m->answers = {ServiceState::Stopped, ServiceState::Stopped, ServiceState::Stopped, ServiceState::StartPending};
  EXPECT_TRUE(ensure_running());
  EXPECT_EQ(m->starts, 1);
  EXPECT_EQ(slept, 500ms);  // read at once, after 250 ms and after 500 ms
  EXPECT_EQ(lines, std::vector<std::string>{"durmuş hizmet yeniden başlatıldı"});
}

TEST_F(ServiceTest, EnsureRunningGivesUpAfterTenSeconds) {
  m->last = ServiceState::Stopped;
  EXPECT_FALSE(ensure_running());
  EXPECT_EQ(slept, 10s);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ServiceTest, EnsureRunningReportsAFailedStart) {
  m->last = ServiceState::Stopped;
  m->start_result = Error("Access denied");
  EXPECT_FALSE(ensure_running());
  EXPECT_EQ(lines, std::vector<std::string>{"hizmet başlatılamadı: Access denied"});
  m->last = ServiceState::Running;
  EXPECT_TRUE(ensure_running());
  EXPECT_EQ(m->starts, 1);  // running already: no start
}

// A status that cannot be read does not stop the start: it is asked for all the same.
TEST_F(ServiceTest, EnsureRunningStartsWhenTheStatusCannotBeRead) {
  m->answers = {Error("Failed to connect to bus"), ServiceState::StartPending};
  EXPECT_TRUE(ensure_running());
  EXPECT_EQ(m->starts, 1);
  EXPECT_EQ(slept, 0ms);
  EXPECT_EQ(lines, std::vector<std::string>{"durmuş hizmet yeniden başlatıldı"});

  lines.clear();
  m->answers = {Error("Failed to connect to bus")};
  m->start_result = Error("Access denied");
  EXPECT_FALSE(ensure_running());
  EXPECT_EQ(m->starts, 2);
  EXPECT_EQ(lines, std::vector<std::string>{"hizmet başlatılamadı: Access denied"});
}

TEST(InstalledCopy, ComparesTheFolder) {
  setenv("ProgramW6432", "/opt/", 1);
  EXPECT_TRUE(is_installed_copy("/opt/zelk Remote/zelk-host"));
  EXPECT_TRUE(is_installed_copy("/OPT/Zelk Remote/zelk-host"));
  EXPECT_FALSE(is_installed_copy("/opt/zelk Remote/bin/zelk-host"));
  EXPECT_FALSE(is_installed_copy("/usr/bin/zelk-host"));
  unsetenv("ProgramW6432");
}

}  // namespace
}  // namespace zelk::service

namespace zelk::service {
namespace {

// What the agent sends on its own channel is taken as root's offer and answered; an answer that came
// after its offer's limit is not read as the next offer's.
TEST(AgentChannelTest, OffersAreAnsweredAndALateAnswerIsNotTheNextOnes) {
  auto channel = AgentChannel::create();
  ASSERT_TRUE(channel);
  auto listener = conn::listen_tcp(conn::kLoopback, 0);
  ASSERT_TRUE(listener);
  const std::vector<std::pair<std::string, int>> offered{{"direct", listener->fd()}};
  std::vector<std::string> seen;
  auto take = [&](bool taken) {
    return [&seen, taken](uid_t uid, Offered& o) {
      seen.push_back(cat(uid, " ", o.name, " ", conn::bound_port(o.listener.fd()).value_or(0)));
      return taken;
    };
  };
  const std::string expected = cat("0 direct ", conn::bound_port(listener->fd()).value_or(0));

  // Nobody answers within the limit: refused now, answered (not taken) later.
  auto late = hand_over_on(channel->agent_end.fd(), offered, 100ms);
  EXPECT_FALSE(late);
  serve_agent(channel->service_end.fd(), take(false));
  EXPECT_EQ(seen, std::vector<std::string>{expected});

  Result<std::vector<std::string>> answer = Error("none");
  std::thread agent([&] { answer = hand_over_on(channel->agent_end.fd(), offered, 10s); });
  while (seen.size() < 2) {
    serve_agent(channel->service_end.fd(), take(true));
    std::this_thread::sleep_for(5ms);
  }
  agent.join();
  ASSERT_TRUE(answer) << answer.error().chain();
  EXPECT_EQ(*answer, std::vector<std::string>{"direct"});
  EXPECT_EQ(seen, (std::vector<std::string>{expected, expected}));
  // Nothing more is waiting: serving again neither waits nor takes anything.
  serve_agent(channel->service_end.fd(), take(true));
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace zelk::service
