#include "service/runtime.hpp"

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace zelk::service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// A loop world on a fake clock: every sleep or agent wait moves time on and runs the script's steps
// that fall due.
struct World {
  Clock::time_point t0{};
  Clock::time_point now = t0;
  std::multimap<ms, std::function<void()>> script;
  std::atomic<bool> stop{false};
  platform::ConsoleSession session;
  std::vector<std::string> log;  // what happened, with the time in ms
  bool fail_starts = false;
  std::optional<ms> agent_lifetime;  // each agent exits with code 3 after this long
  int sas_posts = 0;
  std::uint32_t next_pid = 100;
  bool requests = false;

  ms elapsed() const { return std::chrono::duration_cast<ms>(now - t0); }
  void note(const std::string& what) { log.push_back(cat(elapsed().count(), " ", what)); }
  void advance(ms d) {
    auto end = now + d;
    while (!script.empty() && t0 + script.begin()->first <= end) {
      auto step = script.begin();
      now = std::max(now, t0 + step->first);
      auto f = std::move(step->second);
      script.erase(step);
      f();
    }
    now = end;
  }

  struct FakeAgent : Agent {
    World& w;
    std::uint32_t id;
    std::string session;
    std::optional<Clock::time_point> dies_at;
    bool ended = false;
    FakeAgent(World& w, std::uint32_t id, std::string s) : w(w), id(id), session(std::move(s)) {
      if (w.agent_lifetime) dies_at = w.now + *w.agent_lifetime;
    }
    ~FakeAgent() override { EXPECT_TRUE(ended) << "agent " << id << " left running"; }
    std::uint32_t pid() const override { return id; }
    std::optional<int> wait(ms limit) override {
      if (dies_at && *dies_at <= w.now + limit) {
        w.advance(std::max(ms(0), std::chrono::duration_cast<ms>(*dies_at - w.now)));
        ended = true;
        return 3;
      }
      w.advance(limit);
      return std::nullopt;
    }
    std::optional<int> terminate(ms grace, const std::function<void()>& meanwhile) override {
      EXPECT_EQ(grace, 3000ms);
      w.note(cat("terminate ", id));
      if (meanwhile) meanwhile();  // while it is given its grace
      ended = true;
      return 0;
    }
  };

  LoopDeps deps() {
    LoopDeps d;
    d.now = [this] { return now; };
    d.sleep = [this](ms m) { advance(m); };
    d.console = [this] { return session; };
    d.start_agent = [this](const platform::ConsoleSession& s) -> Result<std::unique_ptr<Agent>> {
      note(cat("start ", s.id));
      if (fail_starts) return Error("no");
      return std::unique_ptr<Agent>(std::make_unique<FakeAgent>(*this, next_pid++, s.id));
    };
    d.sas_requested = [this] {
      bool any = sas_posts > 0;
      sas_posts = 0;
      return any;
    };
    d.send_sas = [this](const platform::ConsoleSession& s) { note("sas " + s.display); };
    d.stopping = [this] { note("stopping"); };
    d.agent_ended = [this](const platform::ConsoleSession& s) { note("ended " + s.id); };
    if (requests) d.while_ending = [this] { note("requests"); };
    return d;
  }
  void run_until(ms end) {
    script.emplace(end, [this] { stop = true; });
    auto d = deps();
    run_loop(d, stop);
  }
};

struct RuntimeTest : ::testing::Test {
  World w;
  std::vector<std::string> lines;
  void SetUp() override {
    w.session.id = "c1";
    w.session.display = ":5";
    log::set_sink_for_tests([this](log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  }
  void TearDown() override { log::set_sink_for_tests(nullptr); }
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (const auto& l : w.log)
      if (l.find(" start ") != std::string::npos) out.push_back(l.substr(0, l.find(' ')));
    return out;
  }
};

TEST_F(RuntimeTest, FailingStartsBackOffOneTwoFourEightSeconds) {
  w.fail_starts = true;
  w.script.emplace(40000ms, [this] { w.fail_starts = false; });
  w.agent_lifetime = 2000ms;  // the agent that finally starts exits after 2 s
  w.run_until(45000ms);
  // Delays of 1, 2, 4, 8, 8 ... s; the attempt at 39 s fails and puts the next one at 47 s.
  const std::vector<std::string> want{"0", "1000", "3000", "7000", "15000", "23000", "31000", "39000"};
  EXPECT_EQ(starts(), want);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "yardımcı başlatılamadı: no"), 8);
}

TEST_F(RuntimeTest, SuccessResetsTheBackOffAndAnEndedAgentIsStartedAgainAfterOneSecond) {
  w.fail_starts = true;
  w.script.emplace(5000ms, [this] { w.fail_starts = false; });
  w.agent_lifetime = 2000ms;
  w.run_until(16000ms);
  // Failures at 0, 1, 3; success at 7 (its delay of 4 s); the agent lives 2 s and each restart
  // follows its exit by 1 s: 7, 10, 13.
  const std::vector<std::string> want{"0", "1000", "3000", "7000", "10000", "13000"};
  EXPECT_EQ(starts(), want);
  // Each agent's end is told once it has ended by itself, whatever ended it.
  const std::vector<std::string> ends{"9000 ended c1", "12000 ended c1", "15000 ended c1"};
  std::vector<std::string> got;
  std::copy_if(w.log.begin(), w.log.end(), std::back_inserter(got), [](auto& l) { return l.find("ended") != l.npos; });
  EXPECT_EQ(got, ends);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "yardımcı süreç bitti (çıkış kodu 3)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "yardımcı başlatıldı (oturum c1, pid 100)"), lines.end());
}

TEST_F(RuntimeTest, SessionSwitchMovesTheAgentInOnePassAndNoSessionStopsIt) {
  w.script.emplace(2000ms, [this] { w.session.id = "c2"; });
  w.script.emplace(4000ms, [this] { w.session = {}; });
  w.script.emplace(6000ms, [this] { w.session.id = "c3"; });
  w.run_until(8000ms);
  // What an ended agent left for its user goes before the next one starts.
  const std::vector<std::string> want{"0 start c1",         "2000 terminate 100", "2000 ended c1",
                                      "2000 start c2",      "4000 terminate 101", "4000 ended c2",
                                      "6000 start c3",      "8000 stopping",      "8000 terminate 102",
                                      "8000 ended c3"};
  EXPECT_EQ(w.log, want);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "konsol oturumu değişti (c1 → c2)"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "konsol oturumu değişti (c2 → -)"), lines.end());
}

TEST_F(RuntimeTest, RequestsAreAnsweredWhileAnAgentEndsAndBeforeAnythingFollows) {
  // A port the ending agent asks for on its way out is answered before the next agent starts, or
  // before the service itself ends; in flight when the agent was killed, it is read after its end.
  w.requests = true;
  w.script.emplace(2000ms, [this] { w.session.id = "c2"; });
  w.run_until(4000ms);
  const std::vector<std::string> want{"0 start c1",        "2000 terminate 100", "2000 requests", "2000 requests",
                                      "2000 ended c1",     "2000 start c2",      "4000 stopping",   "4000 terminate 101",
                                      "4000 requests",   "4000 requests",    "4000 ended c2"};
  EXPECT_EQ(w.log, want);
}

TEST_F(RuntimeTest, RequestsBetweenTwoPassesGiveOneChordOnTheSessionsDisplay) {
  w.script.emplace(1200ms, [this] { w.sas_posts = 2; });
  w.run_until(3000ms);
  EXPECT_EQ(std::count(w.log.begin(), w.log.end(), "1500 sas :5"), 1);
  EXPECT_EQ(std::count_if(w.log.begin(), w.log.end(), [](auto& l) { return l.find("sas") != std::string::npos; }), 1);
}

TEST(AgentCommand, UserFoldersOnlyWhenTheSessionHasAUser) {
  platform::ConsoleSession greeter{.id = "c1", .display = ":0"};
  EXPECT_EQ(agent_command("/opt/zelk Remote/zelk-host", greeter),
            (std::vector<std::string>{"/opt/zelk Remote/zelk-host", "--service-mode"}));
  platform::ConsoleSession user{.id = "3", .uid = 1000, .home = "/nonexistent/ayşe", .display = ":0"};
  EXPECT_EQ(agent_command("/x/zelk-host", user),
            (std::vector<std::string>{"/x/zelk-host", "--service-mode", "--user-downloads", "/nonexistent/ayşe/Downloads",
                                      "--panel-dir", "/nonexistent/ayşe/.local/share/ZelkRemote"}));
  auto env = agent_environment({.id = "3", .uid = 1000, .home = "/h", .display = ":7", .xauthority = "/h/.Xauthority",
                                .runtime_dir = "/run/user/1000"});
  for (const char* want : {"DISPLAY=:7", "XAUTHORITY=/h/.Xauthority", "XDG_RUNTIME_DIR=/run/user/1000",
                           "XDG_SESSION_ID=3", "PULSE_SERVER=unix:/run/user/1000/pulse/native"})
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  // The user's bus is never handed to root; the cookie only with the runtime folder that names whose it is.
  auto has = [](const std::vector<std::string>& e, std::string_view prefix) {
    return std::any_of(e.begin(), e.end(), [&](const std::string& v) { return v.starts_with(prefix); });
  };
  // With the runtime folder kept for the sound client, an unset address would lead GLib to its "bus".
  for (const auto& e : {env, agent_environment({.id = "c1", .display = ":0"})}) {
    EXPECT_EQ(std::count_if(e.begin(), e.end(), [](auto& v) { return v.starts_with("DBUS_SESSION_BUS_ADDRESS="); }), 1);
    EXPECT_EQ(std::count(e.begin(), e.end(), "DBUS_SESSION_BUS_ADDRESS=disabled:"), 1);
  }
  EXPECT_TRUE(has(env, "PULSE_COOKIE=/h/.config/pulse/cookie"));
  auto no_runtime = agent_environment({.id = "3", .uid = 1000, .home = "/h", .display = ":7"});
  EXPECT_FALSE(has(no_runtime, "PULSE_COOKIE="));
  EXPECT_FALSE(has(no_runtime, "PULSE_SERVER="));
}

}  // namespace
}  // namespace zelk::service

namespace zelk::platform {
namespace {

// Root acting for a user through pkexec or sudo says so in the environment; nobody else is believed.
TEST(InvokingUser, PkexecThenSudoThenOwn) {
  struct Case {
    const char* pkexec;
    const char* sudo;
    uid_t want;
  };
  const uid_t own = ::getuid();
  const Case cases[] = {{"1000", nullptr, ::geteuid() == 0 ? 1000u : own},
                        {nullptr, "1001", ::geteuid() == 0 ? 1001u : own},
                        {"1000", "1001", ::geteuid() == 0 ? 1000u : own},
                        {"12x", nullptr, own},
                        {"", nullptr, own},
                        {nullptr, nullptr, own}};
  for (const auto& c : cases) {
    if (c.pkexec) ::setenv("PKEXEC_UID", c.pkexec, 1);
    else ::unsetenv("PKEXEC_UID");
    if (c.sudo) ::setenv("SUDO_UID", c.sudo, 1);
    else ::unsetenv("SUDO_UID");
    EXPECT_EQ(invoking_uid(), c.want) << (c.pkexec ? c.pkexec : "-") << " " << (c.sudo ? c.sudo : "-");
  }
  ::unsetenv("PKEXEC_UID");
  ::unsetenv("SUDO_UID");
}

}  // namespace
}  // namespace zelk::platform
