#include "service/service.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "log/log.hpp"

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
