#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <functional>
#include <optional>

#include "core/applog.hpp"
#include "core/host_controller.hpp"
#include "fake_api.hpp"
#include "qt_app.hpp"
#include "real_host.hpp"

namespace zelk::app {
namespace {

using testing::FakeApi;
using testing::spinUntil;

// Jumps ahead instead of waiting, so the 12 s and 45 s limits pass at once.
class JumpClock : public Clock {
 public:
  explicit JumpClock(qint64* now) : now_(now) {}
  qint64 nowMs() override { return *now_; }
  void after(int ms, std::function<void()> f) override {
    *now_ += ms;
    QTimer::singleShot(0, std::move(f));
  }

 private:
  qint64* now_;
};

class FakeProcess : public HostProcess {
 public:
  struct State {
    bool service = false;
    bool running = false;
    QString exe;
    bool startable = true;
    QStringList calls;
    std::function<void()> onStart;
  };
  explicit FakeProcess(State* s) : s_(s) {}
  bool serviceRunning() override { return s_->service; }
  bool hostProcessRunning() override { return s_->running; }
  void stopHosts(std::function<void()> done) override {
    s_->calls.append("stop");
    s_->running = false;
    QTimer::singleShot(0, std::move(done));
  }
  QString hostExecutable() override { return s_->exe; }
  bool startDetached(const QString& program) override {
    s_->calls.append("start " + program);
    if (s_->onStart) s_->onStart();
    return s_->startable;
  }
  std::optional<int> runElevated(const QString& program, const QString& option) override {
    s_->calls.append("elevated " + program + " " + option);
    return 0;
  }

 private:
  State* s_;
};

class Controller : public testing::AppFolders {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AppFolders::SetUp());
    Clock::setInstance(std::make_unique<JumpClock>(&now_));
    HostProcess::setInstance(std::make_unique<FakeProcess>(&proc_));
  }
  void TearDown() override {
    Clock::setInstance(nullptr);
    HostProcess::setInstance(nullptr);
    AppFolders::TearDown();
  }
  void point(const char* which, int port, const char* token = "t") {
    write(QString(which) == "panel" ? panel() : config(),
          "{\"api_port\":" + QByteArray::number(port) + ",\"api_token\":\"" + token + "\"}");
  }
  void unpoint() {
    QFile::remove(panel());
    QFile::remove(config());
  }
  static void refresh(HostController& c) {
    bool done = false;
    c.refresh([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
  }
  static bool run(const std::function<void(std::function<void(bool)>)>& op) {
    std::optional<bool> r;
    op([&](bool ok) { r = ok; });
    EXPECT_TRUE(spinUntil([&] { return r.has_value(); }, 30000));
    return r.value_or(false);
  }
  qint64 now_ = 0;
  FakeProcess::State proc_;
};

TEST_F(Controller, PollFollowsThePhaseTable) {
  FakeApi own(200, "{\"id\":\"123 456 789\",\"temp_password\":\"abc\",\"server_connected\":true}");
  FakeApi foreign(401, "");
  struct Case {
    HostPhase from;
    FakeApi* answering;  // none: no agent
    HostPhase to;
  };
  const Case cases[] = {
      {HostPhase::unknown, &own, HostPhase::running},     {HostPhase::failed, &own, HostPhase::running},
      {HostPhase::unknown, &foreign, HostPhase::foreign}, {HostPhase::running, &foreign, HostPhase::foreign},
      {HostPhase::failed, &foreign, HostPhase::foreign},  {HostPhase::running, nullptr, HostPhase::stopped},
      {HostPhase::foreign, nullptr, HostPhase::stopped},  {HostPhase::stopped, nullptr, HostPhase::stopped},
      {HostPhase::failed, nullptr, HostPhase::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(phaseName(c.from).toStdString() + " -> " + phaseName(c.to).toStdString());
    unpoint();
    if (c.answering) point("panel", c.answering->port());
    HostController ctl(false);
    ctl.phase = c.from;
    int notified = 0;
    QObject::connect(&ctl, &HostController::changed, [&] { ++notified; });
    refresh(ctl);
    EXPECT_EQ(ctl.phase, c.to);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(ctl.api != nullptr, c.to == HostPhase::running);
    if (c.to == HostPhase::running) {
      EXPECT_TRUE(ctl.online());
      EXPECT_EQ(ctl.tempPassword(), "abc");
      EXPECT_EQ(ctl.id(), "123 456 789");
    } else {
      EXPECT_FALSE(ctl.online());
      EXPECT_EQ(ctl.tempPassword(), "");
      EXPECT_EQ(ctl.id(), std::nullopt);
    }
  }
}

TEST_F(Controller, AHandleIsKeptUntilAStatusFails) {
  FakeApi own(200, "{}");
  point("panel", own.port());
  HostController ctl(false);
  refresh(ctl);
  ASSERT_NE(ctl.api, nullptr);
  unpoint();  // the handle is used, not the files
  refresh(ctl);
  EXPECT_EQ(ctl.phase, HostPhase::running);
  own.answer(500, "");
  refresh(ctl);
  EXPECT_EQ(ctl.phase, HostPhase::stopped);
  EXPECT_EQ(ctl.api, nullptr);
}

// A minute of the 2 s poll while the agent is away, comes, goes and its file breaks: the log says each
// change once, not at every look.
TEST_F(Controller, AMinuteOfPollingLogsEachChangeOnce) {
  std::optional<FakeApi> agent(std::in_place, 200, "{}");
  const quint16 port = agent->port();
  agent.reset();  // the port refuses until the agent comes
  point("panel", port);
  HostController ctl(false);
  struct Stretch {
    const char* what;
    std::function<void()> enter;
    int seconds;
    int lines;  // discovery lines the stretch adds
    HostPhase phase;
  };
  const Stretch stretches[] = {
      {"no agent listens", [] {}, 16, 1, HostPhase::stopped},
      {"the agent answers", [&] { agent.emplace(200, "{}", port); }, 14, 0, HostPhase::running},
      {"the agent has gone", [&] { agent.reset(); }, 16, 1, HostPhase::stopped},
      {"its file is broken", [&] { write(panel(), "not json"); }, 8, 1, HostPhase::stopped},
      {"its file is gone", [&] { unpoint(); }, 6, 0, HostPhase::stopped},
  };
  int seconds = 0;
  for (const Stretch& s : stretches) {
    SCOPED_TRACE(s.what);
    s.enter();
    const qsizetype before = log().count(QStringLiteral("discover: "));
    for (int t = 0; t < s.seconds; t += HostController::kPollMs / 1000) ASSERT_NO_FATAL_FAILURE(refresh(ctl));
    seconds += s.seconds;
    EXPECT_EQ(ctl.phase, s.phase);
    EXPECT_EQ(log().count(QStringLiteral("discover: ")) - before, s.lines) << log().toStdString();
  }
  EXPECT_EQ(seconds, 60);
}

TEST_F(Controller, StartWithoutAgentOrExecutableFailsAndStaysFailed) {
  HostController ctl(false);
  QList<std::pair<HostPhase, bool>> seen;
  QObject::connect(&ctl, &HostController::changed, [&] { seen.append({ctl.phase, ctl.busy}); });
  bool second = true;
  std::optional<bool> first;
  ctl.start([&](bool ok) { first = ok; });
  ctl.start([&](bool ok) { second = ok; });
  ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
  EXPECT_FALSE(*first);
  EXPECT_FALSE(second) << "a second start while busy gives false";
  EXPECT_EQ(seen, (QList<std::pair<HostPhase, bool>>{{HostPhase::starting, true}, {HostPhase::failed, false}}));
  EXPECT_TRUE(proc_.calls.isEmpty());
  EXPECT_TRUE(log().contains("panel: hizmeti başlat (süreç açıldı: false)"));
  EXPECT_TRUE(log().contains("panel: başlatma sonucu HostPhase.failed"));
  EXPECT_EQ(now_, 0) << "no wait without a started agent";
  refresh(ctl);
  EXPECT_EQ(ctl.phase, HostPhase::failed);
  // The reason, with where the program was looked for, in the app's log.
  ASSERT_TRUE(ctl.startFailure);
  EXPECT_EQ(ctl.startFailure->kind, StartFailure::notFound);
  EXPECT_EQ(ctl.startFailure->lookedIn, SystemHostProcess::hostExecutablePlaces());
  EXPECT_TRUE(log().contains("panel: başlatılamadı: Host programı (zelk-host) bulunamadı. Bakılan yerler: " +
                             SystemHostProcess::hostExecutablePlaces().join(", ") + "."))
      << log().toStdString();
}

// Each way a start ends without an answer names its own cause, read from what the start left.
TEST_F(Controller, AFailedStartNamesItsCause) {
  FakeApi refusing(500, "");
  FakeApi foreign(401, "");
  struct Row {
    const char* what;
    QString exe;
    bool startable;
    bool service;
    FakeApi* listening;  // what listens on the port the configuration file names
    StartFailure::Kind kind;
  };
  const Row rows[] = {
      {"the program cannot be run", "/x/zelk-host", false, false, nullptr, StartFailure::notStarted},
      {"the program ended at once", "/x/zelk-host", true, false, nullptr, StartFailure::ended},
      {"an agent listens and does not answer", "/x/zelk-host", true, false, &refusing, StartFailure::silent},
      {"an agent answers to another token", "/x/zelk-host", true, false, &foreign, StartFailure::foreignCopy},
      {"the service runs, its agent is silent", "/x/zelk-host", true, true, nullptr, StartFailure::serviceSilent},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    unpoint();
    // A port nobody listens on, when nothing should: the server just closed.
    const quint16 port = r.listening ? r.listening->port() : [] {
      QTcpServer s;
      s.listen(QHostAddress::LocalHost);
      return s.serverPort();
    }();
    point("config", port);
    proc_ = {};
    proc_.exe = r.exe;
    proc_.service = r.service;
    proc_.startable = r.startable;
    HostController ctl(false);
    EXPECT_FALSE(run([&](auto done) { ctl.start(done); }));
    ASSERT_TRUE(ctl.startFailure);
    EXPECT_EQ(ctl.startFailure->kind, r.kind);
    if (r.kind == StartFailure::notStarted) {
      EXPECT_EQ(ctl.startFailure->program, "/x/zelk-host");
    }
    if (r.kind == StartFailure::ended) {
      EXPECT_EQ(ctl.startFailure->log, dir_.path() + "/roaming/ZelkRemote/host.log");
    }
    if (r.kind == StartFailure::silent) {
      EXPECT_EQ(ctl.startFailure->port, port);
    }
  }
  // One that answers clears the reason.
  FakeApi own(200, "{}");
  point("config", own.port());
  proc_ = {};
  proc_.exe = "/x/zelk-host";
  proc_.startable = true;
  HostController ctl(false);
  ctl.startFailure = StartFailure{};
  EXPECT_TRUE(run([&](auto done) { ctl.start(done); }));
  EXPECT_EQ(ctl.startFailure, std::nullopt);
}

// The cause in each language: the values are filled in and nothing of the table's placeholders is left.
TEST(StartFailureText, EveryCauseInEachLanguage) {
  testing::app();
  struct Row {
    StartFailure f;
    const char* en;
  };
  auto failure = [](StartFailure::Kind k) {
    StartFailure f;
    f.kind = k;
    f.lookedIn = {"/b/zelk-host", "/opt/zelk Remote/zelk-host"};
    f.program = "/b/zelk-host";
    f.port = 21119;
    f.uid = 1001;
    f.log = "/h/.config/ZelkRemote/host.log";
    return f;
  };
  const Row rows[] = {
      {failure(StartFailure::notFound),
       "The host program (zelk-host) was not found. Looked in: /b/zelk-host, /opt/zelk Remote/zelk-host."},
      {failure(StartFailure::notStarted), "The host program /b/zelk-host could not be run."},
      {failure(StartFailure::foreignCopy),
       "Another zelk Remote copy that does not respond is running on this computer. Restart the service."},
      {failure(StartFailure::serviceSilent), "The system service is running, but its host does not answer."},
      {failure(StartFailure::portTaken), "Port 21119 is held by a program of another user (uid 1001)."},
      {failure(StartFailure::ended),
       "The host program stopped right after it started; its log says why: /h/.config/ZelkRemote/host.log"},
      {failure(StartFailure::silent), "The host program is running but does not answer on port 21119."},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(startFailureText(S("en"), r.f), QString::fromUtf8(r.en));
    for (const char* lang : {"tr", "de"}) {
      const QString text = startFailureText(S(lang), r.f);
      EXPECT_NE(text, startFailureText(S("en"), r.f)) << lang << ": " << r.en;
      EXPECT_FALSE(text.contains('{')) << lang << ": " << text.toStdString();
    }
  }
  EXPECT_TRUE(startFailureText(S("de"), failure(StartFailure::notFound)).contains("/b/zelk-host, /opt/zelk Remote/zelk-host"));
  EXPECT_TRUE(startFailureText(S("tr"), failure(StartFailure::portTaken)).contains("uid 1001"));
}

TEST_F(Controller, AnAgentThatDoesNotAnswerIsStoppedAndStartedAgain) {
  proc_.exe = "/x/zelk-host";
  proc_.running = true;
  FakeApi late(200, "{}");
  proc_.onStart = [&] {
    if (proc_.calls.contains("stop")) point("config", late.port());
  };
  HostController ctl(false);
  EXPECT_TRUE(run([&](auto done) { ctl.start(done); }));
  EXPECT_EQ(ctl.phase, HostPhase::running);
  EXPECT_EQ(proc_.calls, (QStringList{"stop", "start /x/zelk-host"})) << "the running process is found again, not doubled";
  EXPECT_GE(now_, 12000 + 800);
  EXPECT_TRUE(log().contains("host zaten çalışıyor; yenisi başlatılmadı"));
  EXPECT_TRUE(log().contains("panel: hizmeti başlat (süreç açıldı: false)")) << "a silent agent is no start";
  EXPECT_TRUE(log().contains("panel: host yanıt vermiyor; yeniden başlatılıyor"));
  EXPECT_TRUE(log().contains("host yeniden başlatılıyor"));
  EXPECT_TRUE(log().contains("panel: başlatma sonucu HostPhase.running"));
}

// A start is done only when an agent answers within the bounded wait, or when the service runs: a
// process that starts and never answers (one whose port was taken, say) is a failed start.
TEST_F(Controller, AStartCountsOnlyWhenAnAgentAnswersOrTheServiceRuns) {
  proc_.exe = "/x/zelk-host";
  HostController ctl(false);
  EXPECT_FALSE(run([&](auto done) { ctl.start(done); }));
  EXPECT_EQ(proc_.calls, QStringList{"start /x/zelk-host"});
  EXPECT_GE(now_, HostController::kStartWaitMs) << "waited for an answer";
  EXPECT_TRUE(log().contains("panel: hizmeti başlat (süreç açıldı: false)"));
  EXPECT_FALSE(log().contains("süreç açıldı: true"));
  EXPECT_EQ(ctl.phase, HostPhase::failed);

  proc_.calls.clear();
  proc_.service = true;
  FakeApi svc(200, "{\"service_mode\":true}");
  point("panel", svc.port());
  EXPECT_TRUE(run([&](auto done) { ctl.start(done); }));
  EXPECT_TRUE(proc_.calls.isEmpty()) << "the service runs its own agent";
  EXPECT_TRUE(log().contains("hizmet çalışıyor; kullanıcı modu host başlatılmadı"));
  EXPECT_TRUE(log().contains("panel: hizmeti başlat (süreç açıldı: true)"));
  EXPECT_EQ(ctl.phase, HostPhase::running);
}

TEST_F(Controller, RestartAndTheService) {
  proc_.exe = "/x/zelk-host";
  HostController ctl(false);
  // No service: stop this user's agent, start anew, wait.
  EXPECT_FALSE(run([&](auto done) { ctl.restart(done); }));
  EXPECT_EQ(proc_.calls, (QStringList{"stop", "start /x/zelk-host"}));
  EXPECT_EQ(ctl.phase, HostPhase::failed);
  EXPECT_TRUE(log().contains("panel: yeniden başlatma sonucu HostPhase.failed"));

  // With the service running nothing is stopped or started: its agent comes back by itself.
  proc_.calls.clear();
  proc_.service = true;
  FakeApi svc(200, "{\"service_mode\":true}");
  point("panel", svc.port());
  EXPECT_TRUE(run([&](auto done) { ctl.restart(done); }));
  EXPECT_TRUE(proc_.calls.isEmpty());
  EXPECT_EQ(ctl.phase, HostPhase::running);
}

TEST_F(Controller, ServiceWaitTimesOutWhileOnlyTheUserAgentAnswers) {
  FakeApi user(200, "{\"service_mode\":false}");
  point("config", user.port());
  HostController ctl(false);
  EXPECT_FALSE(run([&](auto done) { ctl.waitForService(done); }));
  EXPECT_GE(now_, HostController::kServiceWaitMs);
  EXPECT_FALSE(ctl.busy);
  // The phase went back to unknown and the refresh started at the end decides it.
  ASSERT_TRUE(spinUntil([&] { return ctl.phase == HostPhase::running; }));

  FakeApi svc(200, "{\"service_mode\":true}");
  point("panel", svc.port());
  now_ = 0;
  EXPECT_TRUE(run([&](auto done) { ctl.waitForService(done); }));
  EXPECT_EQ(ctl.phase, HostPhase::running);
  EXPECT_EQ(ctl.api->port(), svc.port());
  EXPECT_EQ(now_, 0);
}

// A controller closed in the middle of a wait takes nothing further: its steps stop, and the caller's
// callback, which belonged to the same owner, is not called.
TEST_F(Controller, AWaitEndsWithItsController) {
  FakeApi user(200, "{\"service_mode\":false}");
  point("config", user.port());
  bool called = false;
  auto ctl = std::make_unique<HostController>(false);
  ctl->waitForService([&](bool) { called = true; });
  ASSERT_TRUE(spinUntil([&] { return now_ >= 1000; }));
  ctl.reset();
  const qint64 at = now_;
  // Each further step would move the clock by a second and reach the end of the wait within moments.
  testing::spinFor(2000);
  EXPECT_EQ(now_, at);
  EXPECT_FALSE(called);
}

// A host agent that is not running is started for real and becomes ready.
TEST_F(Controller, StartsTheRealAgent) {
  Clock::setInstance(nullptr);
  qunsetenv("APPDATA");
  qputenv("XDG_CONFIG_HOME", (dir_.path() + "/config").toUtf8());
  QProcess host;
  host.setProcessEnvironment(testing::agentEnvironment(dir_.path()));
  proc_.exe = ZELK_HOST_BIN;
  proc_.onStart = [&] {
    host.start(ZELK_HOST_BIN, {});
    proc_.running = true;
  };
  HostController ctl(false);
  EXPECT_TRUE(run([&](auto done) { ctl.start(done); }));
  EXPECT_EQ(proc_.calls, QStringList{"start " + QString(ZELK_HOST_BIN)});
  EXPECT_EQ(ctl.phase, HostPhase::running);
  EXPECT_FALSE(ctl.tempPassword().isEmpty());
  host.kill();
  host.waitForFinished();
  qunsetenv("XDG_CONFIG_HOME");
}

TEST_F(Controller, ElevatedCommandsGoThroughTheAgentExecutable) {
  EXPECT_FALSE(HostApi::installService()) << "no executable";
  proc_.exe = "/x/zelk-host";
  EXPECT_TRUE(HostApi::installService());
  EXPECT_TRUE(HostApi::enableWol());
  EXPECT_EQ(proc_.calls, (QStringList{"elevated /x/zelk-host --install-service", "elevated /x/zelk-host --enable-wol"}));
  EXPECT_TRUE(log().contains("yönetici işlemi --install-service çıkış kodu 0"));
}

}  // namespace
}  // namespace zelk::app
