// How a session handles each control and clipboard message of the host, fed straight to its handlers
// (no connection: whatever it would send is dropped, as on a channel that is not open).
#include <gtest/gtest.h>

#include <functional>

#include <QDateTime>
#include <QSignalSpy>

#include "core/session.hpp"
#include "qt_app.hpp"

namespace zelk::app {

struct SessionProbe {
  static void control(RemoteSession& s, const std::string& text) { s._onControlText(text); }
  static void clipboard(RemoteSession& s, const std::string& text) { s._onClipboardText(text); }
  static void setState(RemoteSession& s, SessionState st) { s.state_ = st; }
  static void backdatePointer(RemoteSession& s, int ms) { s.lastPointerMs_ = QDateTime::currentMSecsSinceEpoch() - ms; }
  static bool connectTimerActive(RemoteSession& s) { return s.connectTimer_.isActive(); }
  static int connectTimerInterval(RemoteSession& s) { return s.connectTimer_.interval(); }
  static void signal(RemoteSession& s, const Json& data) { s._onSignal(data); }
  static std::size_t queuedCandidates(RemoteSession& s) { return s.pendingCandidates_.size(); }
  // As if a challenge had come and the viewer's proof for it had gone out.
  static void proofSent(RemoteSession& s) { s.provenChallenge_ = ++s.challengesSeen_; }
  // As the peer's failure does, with the error the stack named.
  static void connectionFailed(RemoteSession& s, const QString& cause) {
    s.failCause_ = cause;
    s._fail(QStringLiteral("closed"), true);
  }
};

namespace {

using testing::spinFor;
using testing::spinUntil;

struct Fixture {
  RemoteSession s{"pw", Quality::balanced, "", *Target::parse("127.0.0.1")};
  std::vector<SessionEvent> events;
  int changes = 0;
  Fixture() {
    testing::app();
    QObject::connect(&s, &RemoteSession::events, [this](const SessionEvent& e) { events.push_back(e); });
    QObject::connect(&s, &RemoteSession::changed, [this] { ++changes; });
  }
  void control(const std::string& text) { SessionProbe::control(s, text); }
};

TEST(SessionControl, AuthFailGivesTheKeyAndTheWait) {
  struct Case {
    const char* msg;
    const char* key;
    const char* s;
  } cases[] = {
      {R"({"t":"auth_fail","retry_after":0,"attempts":1})", "err_wrong_password", "0"},
      {R"({"t":"auth_fail"})", "err_wrong_password", "0"},
      {R"({"t":"auth_fail","retry_after":1})", "err_wrong_password", "1"},
      {R"({"t":"auth_fail","retry_after":2})", "err_wait", "2"},
      {R"({"t":"auth_fail","retry_after":905.7})", "err_wait", "905"},
      {R"({"t":"auth_fail","retry_after":30,"reason":"rejected"})", "err_rejected", "30"},
      {R"({"t":"auth_fail","retry_after":"9"})", "err_wrong_password", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    Fixture f;
    f.control(c.msg);
    EXPECT_EQ(f.s.state(), SessionState::failed);
    EXPECT_EQ(f.s.error(), QString(c.key));
    EXPECT_EQ(f.s.errorArgs().value("s"), c.s);
    EXPECT_EQ(f.changes, 1);
    // No control channel is open, so a retry has nobody to ask and fails at once (the retry on an open
    // channel is the end-to-end test's).
    f.s.retryAuth("new");
    EXPECT_EQ(f.s.state(), SessionState::failed);
    EXPECT_EQ(f.s.error(), QString("err_failed"));
    EXPECT_EQ(f.changes, 2);
  }
}

TEST(SessionControl, AuthOkTakesMonitorsHostAndAdapters) {
  Fixture f;
  SessionProbe::proofSent(f.s);
  f.control(R"({"t":"auth_ok","host":"PC-9","monitors":[{"index":0,"name":"A","left":0,"top":0,"width":1920,"height":1080,"primary":true}],
               "wol":[{"mac":"AA:BB:CC:DD:EE:FF"},{"mac":"11:22:33:44:55:66","ip":"10.0.0.2","bcast":"10.0.0.255"},{"ip":"x"},{"mac":5},7]})");
  EXPECT_EQ(f.s.state(), SessionState::connected);
  EXPECT_EQ(f.s.hostName(), "PC-9");
  ASSERT_EQ(f.s.monitors().size(), 1);
  EXPECT_TRUE(f.s.monitors()[0].primary);
  ASSERT_EQ(f.s.hostAdapters().size(), 2);
  EXPECT_EQ(f.s.hostAdapters()[0], (QMap<QString, QString>{{"mac", "AA:BB:CC:DD:EE:FF"}, {"ip", ""}, {"bcast", ""}}));
  EXPECT_EQ(f.s.hostAdapters()[1].value("bcast"), "10.0.0.255");
  EXPECT_FALSE(SessionProbe::connectTimerActive(f.s));
  // The host's "closed" ends it as closed; what follows changes nothing.
  f.control(R"({"t":"closed","reason":"host"})");
  EXPECT_EQ(f.s.state(), SessionState::closed);
  EXPECT_EQ(f.s.error(), QString("closed_by_host"));
  f.control(R"({"t":"closed"})");
  EXPECT_EQ(f.s.error(), QString("closed_by_host"));
  f.s.dispose();
}

// The viewer's own close is the session's end, whatever ends the connection after it: the host's "closed",
// or the transport's error as the host lets its side go. A connection that fails while nothing closes it
// names its error.
TEST(SessionControl, TheViewersCloseIsTheEnd) {
  const QString transport = QStringLiteral("WebRTC stack error in sctpenc0: SCTP association went into error state");
  struct Case {
    const char* what;
    bool viewerCloses;
    std::function<void(Fixture&)> after;
    const char* reason;
  };
  const Case cases[] = {
      {"the transport fails after the close", true,
       [&](Fixture& f) { SessionProbe::connectionFailed(f.s, transport); }, "closed: izleyici oturumu kapattı"},
      {"the host says closed after the close", true, [](Fixture& f) { f.control(R"({"t":"closed"})"); },
       "closed: izleyici oturumu kapattı"},
      {"nothing after the close", true, [](Fixture&) {}, "closed: izleyici oturumu kapattı"},
      {"the transport fails with no close", false,
       [&](Fixture& f) { SessionProbe::connectionFailed(f.s, transport); },
       "closed: WebRTC stack error in sctpenc0: SCTP association went into error state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    SessionProbe::setState(f.s, SessionState::connected);
    bool closed = false;
    if (c.viewerCloses) f.s.close([&] { closed = true; });
    c.after(f);
    EXPECT_EQ(f.s.endReason(), QString::fromUtf8(c.reason));
    if (c.viewerCloses) {
      EXPECT_TRUE(spinUntil([&] { return closed; }, 5000));
    }
    EXPECT_EQ(f.s.endReason(), QString::fromUtf8(c.reason));
    f.s.dispose();
  }
}

// A failed or closed session is final: a host that goes on with the proof after it (a challenge that was
// on its way when the connection failed) does not bring it back.
TEST(SessionControl, AnEndedSessionStaysEnded) {
  struct End {
    const char* name;
    std::function<void(Fixture&)> end;
    SessionState state;
    const char* key;
  } ends[] = {
      {"bye before connected", [](Fixture& f) { SessionProbe::signal(f.s, Json{{"type", "bye"}}); }, SessionState::failed,
       "err_failed"},
      {"closed by the host",
       [](Fixture& f) {
         SessionProbe::proofSent(f.s);
         f.control(R"({"t":"auth_ok","host":"PC"})");
         f.control(R"({"t":"closed"})");
       },
       SessionState::closed, "closed_by_host"},
  };
  const char* const later[] = {
      R"({"t":"auth_challenge","host":"X","salt":"c2FsdHNhbHRzYWx0c2FsdA==","nonce":"bm9uY2Vub25jZW5vbmNlbg==","iter":60000})",
      R"({"t":"waiting_approval"})",
      R"({"t":"auth_ok","host":"X"})",
      R"({"t":"auth_fail","retry_after":0})",
  };
  for (const auto& e : ends) {
    for (const char* message : later) {
      SCOPED_TRACE(std::string(e.name) + " then " + message);
      Fixture f;
      e.end(f);
      ASSERT_EQ(f.s.state(), e.state);
      const int changes = f.changes;
      f.control(message);
      EXPECT_EQ(f.s.state(), e.state);
      EXPECT_EQ(f.s.error(), QString(e.key));
      EXPECT_FALSE(f.s.waitingApproval());
      EXPECT_EQ(f.changes, changes);
      // Nor does a retry: there is no connection left to ask.
      f.s.retryAuth("new");
      EXPECT_EQ(f.s.state(), e.state);
      f.s.dispose();
    }
  }
}

TEST(SessionControl, VideoMessagesAndBrokenMonitorLists) {
  Fixture f;
  SessionProbe::setState(f.s, SessionState::connected);
  f.control(R"({"t":"video","w":1920,"h":1080,"monitor":1,"monitors":[{"index":0,"width":960,"height":1080},{"index":1,"width":960,"height":1080}],"encoder":"x"})");
  EXPECT_EQ(f.s.videoWidth(), 1920);
  EXPECT_EQ(f.s.monitor(), 1);
  EXPECT_EQ(f.s.monitors().size(), 2);
  EXPECT_EQ(f.changes, 1);
  // Absent fields keep their values; a broken monitor entry stops the message and keeps the list.
  f.control(R"({"t":"video","w":1280})");
  EXPECT_EQ(f.s.videoWidth(), 1280);
  EXPECT_EQ(f.s.videoHeight(), 1080);
  f.control(R"({"t":"video","monitors":[{"index":0,"width":1,"height":1},{"index":"1","width":1,"height":1}]})");
  EXPECT_EQ(f.s.monitors().size(), 2);
  EXPECT_EQ(f.s.monitors()[0].width, 960);
  // Junk of every kind is dropped without harm.
  for (const char* junk : {"", "{", "[]", "null", R"({"t":7})", R"({"t":"video","w":"wide"})",
                           R"({"t":"cursor","x":"1"})", R"({"t":"wol_result"})", R"({"t":"thumb","jpg":[]})"})
    f.control(junk);
  EXPECT_EQ(f.s.videoWidth(), 1280);
}

TEST(SessionControl, ChallengeOutsideTheWorkFactorRangeFails) {
  for (const char* iter : {"59999", "1000001", "1e12", "-5"}) {
    Fixture f;
    f.control(std::string(R"({"t":"auth_challenge","salt":"AAECAwQFBgcICQoLDA0ODw==","nonce":"AAAA","iter":)") + iter + "}");
    EXPECT_EQ(f.s.state(), SessionState::failed) << iter;
    EXPECT_EQ(f.s.error(), QString("err_failed"));
  }
  // A malformed challenge is not answered, and nothing fails before the connect timer would.
  for (const char* bad : {R"({"t":"auth_challenge","nonce":"AAAA","iter":60000})",
                          R"({"t":"auth_challenge","salt":"%%%","nonce":"AAAA","iter":60000})",
                          R"({"t":"auth_challenge","salt":"AAAA","nonce":"AAAA"})"}) {
    Fixture f;
    f.control(bad);
    EXPECT_EQ(f.s.state(), SessionState::authenticating) << bad;
    EXPECT_EQ(f.s.error(), std::nullopt);
  }
}

TEST(SessionControl, CandidatesBeforeTheAnswerAreBounded) {
  Fixture f;
  auto candidate = [](std::size_t length) {
    std::string text = "candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host";
    text.resize(std::max(text.size(), length), 'x');
    return Json{{"type", "candidate"}, {"candidate", {{"candidate", text}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}}};
  };
  SessionProbe::signal(f.s, candidate(0));
  EXPECT_EQ(SessionProbe::queuedCandidates(f.s), 1u);
  // No candidate line is 900 KB long.
  SessionProbe::signal(f.s, candidate(900 << 10));
  EXPECT_EQ(SessionProbe::queuedCandidates(f.s), 1u);
  for (int i = 0; i < 5000; ++i) SessionProbe::signal(f.s, candidate(200));
  EXPECT_LE(SessionProbe::queuedCandidates(f.s), 64u);
  EXPECT_GE(SessionProbe::queuedCandidates(f.s), 16u);  // an honest host's share still fits
  // An ended session keeps none and takes no more.
  f.control(R"({"t":"closed"})");
  EXPECT_EQ(f.s.state(), SessionState::closed);
  EXPECT_EQ(SessionProbe::queuedCandidates(f.s), 0u);
  SessionProbe::signal(f.s, candidate(0));
  EXPECT_EQ(SessionProbe::queuedCandidates(f.s), 0u);
}

TEST(SessionControl, WaitingApprovalReplacesTheConnectTimer) {
  Fixture f;
  f.control(R"({"t":"waiting_approval"})");
  EXPECT_TRUE(f.s.waitingApproval());
  EXPECT_TRUE(SessionProbe::connectTimerActive(f.s));
  EXPECT_EQ(SessionProbe::connectTimerInterval(f.s), 45000);
  SessionProbe::proofSent(f.s);
  f.control(R"({"t":"auth_ok"})");
  EXPECT_FALSE(f.s.waitingApproval());
  EXPECT_FALSE(SessionProbe::connectTimerActive(f.s));
}

TEST(SessionControl, CursorIsQuietWhileTheUserMovesTheMouse) {
  Fixture f;
  SessionProbe::setState(f.s, SessionState::connected);
  std::vector<std::pair<double, double>> seen;
  f.s.onCursor = [&](double x, double y) { seen.emplace_back(x, y); };
  f.s.mouseMove(0.5, 0.5);
  f.control(R"({"t":"cursor","x":0.25,"y":0.75})");
  EXPECT_TRUE(seen.empty());
  SessionProbe::backdatePointer(f.s, 401);
  f.control(R"({"t":"cursor","x":0.25,"y":0.75})");
  f.control(R"({"t":"cursor","x":0.25})");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(0.25, 0.75));
}

TEST(SessionControl, WakeAnswersAndTimesOut) {
  Fixture f;
  std::vector<bool> results;
  f.s.wake("AA:BB:CC:DD:EE:FF", std::nullopt, [&](bool ok) { results.push_back(ok); });
  EXPECT_EQ(results, std::vector<bool>{false});  // not connected
  SessionProbe::setState(f.s, SessionState::connected);
  results.clear();
  f.s.wake("AA:BB:CC:DD:EE:FF", std::nullopt, [&](bool ok) { results.push_back(ok); });
  f.s.wake("AA:BB:CC:DD:EE:FF", QString("10.0.0.255"), [&](bool ok) { results.push_back(ok); });
  EXPECT_EQ(results, std::vector<bool>{false});  // the first is superseded
  f.control(R"({"t":"wol_result","ok":true})");
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  f.control(R"({"t":"wol_result","ok":true})");  // nobody waits any more
  EXPECT_EQ(results.size(), 2u);
  f.s.wake("AA:BB:CC:DD:EE:FF", std::nullopt, [&](bool ok) { results.push_back(ok); });
  ASSERT_TRUE(spinUntil([&] { return results.size() == 3; }, 30000));
  EXPECT_FALSE(results[2]);
}

TEST(SessionControl, ThumbnailsCompleteEvenWhenBroken) {
  Fixture f;
  int thumbs = 0;
  QByteArray last;
  f.s.onThumb = [&](const QByteArray& b) { ++thumbs, last = b; };
  int done = 0;
  f.s.captureThumb([&] { ++done; });
  EXPECT_EQ(done, 1);  // not connected: at once
  SessionProbe::setState(f.s, SessionState::connected);
  f.s.captureThumb([&] { ++done; });
  f.s.captureThumb([&] { ++done; });
  EXPECT_EQ(done, 1);
  f.control(R"({"t":"thumb","jpg":"not base64!"})");
  EXPECT_EQ(done, 3);
  EXPECT_EQ(thumbs, 0);
  // A picture the session did not ask for is not taken; one per request.
  f.control(R"({"t":"thumb","jpg":"/9j/"})");
  EXPECT_EQ(thumbs, 0);
  f.s.captureThumb([&] { ++done; });
  f.control(R"({"t":"thumb","jpg":"/9j/"})");
  EXPECT_EQ(done, 4);
  EXPECT_EQ(thumbs, 1);
  EXPECT_EQ(last, QByteArray("\xff\xd8\xff", 3));
  f.control(R"({"t":"thumb","jpg":"/9j/"})");
  EXPECT_EQ(thumbs, 1);
  // Without an answer the wait ends after 1.5 s, and only once.
  f.s.captureThumb([&] { ++done; });
  ASSERT_TRUE(spinUntil([&] { return done == 5; }, 30000));
  f.control(R"({"t":"thumb"})");
  spinFor(50);
  EXPECT_EQ(done, 5);
}

// The host's auth_ok answers the viewer's proof for its newest challenge. One that comes before that
// proof has gone out, or a second one for the same proof, proves nothing: the attempt fails, and nothing
// the host sends after it is taken.
TEST(SessionControl, AuthOkWithoutTheViewersProofFailsTheAttempt) {
  const std::string challenge =
      R"({"t":"auth_challenge","salt":"c2FsdHNhbHRzYWx0c2FsdA==","nonce":"bm9uY2Vub25jZW5vbmNlbg==","iter":60000})";
  const std::string authOk = R"({"t":"auth_ok","host":"LIAR","monitors":[{"index":0,"width":640,"height":480}]})";
  struct Case {
    const char* name;
    std::function<void(Fixture&)> before;
  } cases[] = {
      {"before any challenge", [](Fixture&) {}},
      {"while the viewer works out its proof", [&](Fixture& f) { f.control(challenge); }},
      {"after a second challenge", [&](Fixture& f) {
         SessionProbe::proofSent(f.s);
         f.control(challenge);
       }},
      {"a second time for one proof", [&](Fixture& f) {
         SessionProbe::proofSent(f.s);
         f.control(authOk);
         ASSERT_EQ(f.s.state(), SessionState::connected);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int thumbs = 0;
    f.s.onThumb = [&](const QByteArray&) { ++thumbs; };
    ASSERT_NO_FATAL_FAILURE(c.before(f));
    const int monitorsBefore = static_cast<int>(f.s.monitors().size());
    f.control(authOk);
    EXPECT_EQ(f.s.state(), SessionState::failed);
    EXPECT_EQ(f.s.error(), QString("err_failed"));
    EXPECT_EQ(static_cast<int>(f.s.monitors().size()), monitorsBefore);
    f.control(R"({"t":"video","w":1234,"h":567})");
    f.control(R"({"t":"thumb","jpg":"/9j/"})");
    SessionProbe::clipboard(f.s, R"({"t":"text","s":"FROM-LIAR"})");
    EXPECT_EQ(f.s.videoWidth(), 0);
    EXPECT_EQ(thumbs, 0);
    EXPECT_TRUE(f.events.empty());
    f.s.dispose();
  }
}

// What the host hands the user is taken only while it has proved itself: not before its challenge, not
// while the viewer proves, not after a failed proof or a new challenge. A request it had not answered
// when the session left the connected state is given up: a later proof that passes does not take its
// late answer.
TEST(SessionControl, NothingOfTheHostIsTakenOutsideAConnectedSession) {
  const std::string challenge =
      R"({"t":"auth_challenge","salt":"c2FsdHNhbHRzYWx0c2FsdA==","nonce":"bm9uY2Vub25jZW5vbmNlbg==","iter":60000})";
  const std::string fail = R"({"t":"auth_fail","retry_after":0})";
  struct Case {
    const char* name;
    bool wasConnected;  // with a thumbnail and a wake-up asked for
    std::vector<std::string> then;
  } cases[] = {
      {"before the challenge", false, {}},
      {"while the viewer proves", false, {challenge}},
      {"after auth_fail", true, {fail}},
      {"after a new challenge", true, {challenge}},
      {"after a new challenge and auth_fail", true, {challenge, fail}},
  };
  const char* const fromHost[] = {
      R"({"t":"thumb","jpg":"/9j/"})",
      R"({"t":"cursor","x":0.25,"y":0.75})",
      R"({"t":"video","w":1234,"h":567,"monitor":1,"monitors":[{"index":0,"width":1,"height":1},{"index":1,"width":1,"height":1}]})",
      R"({"t":"file_saved","name":"host.txt"})",
      R"({"t":"file_failed","reason":"io"})",
      R"({"t":"sas_result","ok":false})",
      R"({"t":"wol_result","ok":true})",
      R"({"t":"pong","ts":1})",
  };
  const std::string clip = R"({"t":"text","s":"FROM-HOST"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    int thumbs = 0, cursors = 0, thumbDone = 0;
    std::vector<bool> woke;
    f.s.onThumb = [&](const QByteArray&) { ++thumbs; };
    f.s.onCursor = [&](double, double) { ++cursors; };
    if (c.wasConnected) {
      SessionProbe::setState(f.s, SessionState::connected);
      f.s.captureThumb([&] { ++thumbDone; });
      f.s.wake("AA:BB:CC:DD:EE:FF", std::nullopt, [&](bool ok) { woke.push_back(ok); });
    }
    for (const auto& m : c.then) f.control(m);
    if (c.wasConnected) {
      // Nothing the host answers now is taken: nobody waits for it.
      EXPECT_EQ(thumbDone, 1);
      EXPECT_EQ(woke, std::vector<bool>{false});
    }
    SessionProbe::backdatePointer(f.s, 1000);
    const int changes = f.changes;
    for (const char* m : fromHost) f.control(m);
    SessionProbe::clipboard(f.s, clip);
    EXPECT_EQ(thumbs, 0);
    EXPECT_EQ(cursors, 0);
    EXPECT_TRUE(f.events.empty()) << f.events.front().kind.toStdString();
    EXPECT_EQ(f.s.videoWidth(), 0);
    EXPECT_TRUE(f.s.monitors().isEmpty());
    EXPECT_EQ(f.s.stats().rttMs, 0);
    EXPECT_EQ(f.changes, changes);
    // A retry's proof passes: the host is taken again, but not the answer to what was asked before.
    SessionProbe::setState(f.s, SessionState::authenticating);
    SessionProbe::proofSent(f.s);
    f.control(R"({"t":"auth_ok"})");
    ASSERT_EQ(f.s.state(), SessionState::connected);
    f.control(fromHost[0]);
    EXPECT_EQ(thumbs, 0);
    f.control(fromHost[1]);
    SessionProbe::clipboard(f.s, clip);
    EXPECT_EQ(cursors, 1);
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(f.events[0].args.value("text"), "FROM-HOST");
    f.s.dispose();
  }
}

TEST(SessionControl, ClipboardTextsArriveAndABurstEndsWithItsNewest) {
  testing::app();
  RemoteSession s("pw", Quality::balanced, "", Target::direct("127.0.0.1", 1));
  SessionProbe::setState(s, SessionState::connected);
  QStringList texts;
  QObject::connect(&s, &RemoteSession::events, [&](const SessionEvent& e) {
    if (e.kind == QLatin1String("clipboard")) texts.push_back(e.args.value(QStringLiteral("text")));
  });
  auto text = [](const std::string& t) { return json::dump(Json{{"t", "text"}, {"s", t}}); };
  // The largest text the host sends arrives; a message beyond what any text can make is not read.
  const std::string large(1000000, 'x');
  SessionProbe::clipboard(s, text(large));
  ASSERT_EQ(texts.size(), 1);
  EXPECT_EQ(texts.back().size(), 1000000);
  SessionProbe::clipboard(s, text(std::string(6000100, 'y')));
  EXPECT_EQ(texts.size(), 1);
  spinFor(1100);
  // A burst: the first few at once, the rest stand for their newest, which comes when the second ends.
  texts.clear();
  for (int i = 0; i < 50; ++i) SessionProbe::clipboard(s, text("t" + std::to_string(i)));
  EXPECT_GE(texts.size(), 1);
  EXPECT_LT(texts.size(), 50);
  ASSERT_TRUE(spinUntil([&] { return !texts.isEmpty() && texts.back() == "t49"; }, 30000)) << texts.join(',').toStdString();
  const auto afterBurst = texts.size();
  // Copying now and then after it: each text arrives at once.
  spinFor(1100);
  SessionProbe::clipboard(s, text("later"));
  ASSERT_EQ(texts.size(), afterBurst + 1);
  EXPECT_EQ(texts.back(), "later");
  s.dispose();
}

TEST(SessionControl, EventsPongAndAudio) {
  Fixture f;
  SessionProbe::setState(f.s, SessionState::connected);
  f.control(R"({"t":"file_saved","name":"a.bin"})");
  f.control(R"({"t":"file_failed","id":"1","reason":"too_big"})");
  f.control(R"({"t":"file_saved"})");
  f.control(R"({"t":"sas_result","ok":false})");
  f.control(R"({"t":"sas_result","ok":true})");
  f.control(R"({"t":"sas_result","ok":"yes"})");
  SessionProbe::clipboard(f.s, R"({"t":"text","s":"pano ğ"})");
  SessionProbe::clipboard(f.s, R"({"t":"text","s":5})");
  SessionProbe::clipboard(f.s, R"({"t":"other","s":"x"})");
  SessionProbe::clipboard(f.s, "not json");
  std::vector<std::pair<QString, QMap<QString, QString>>> got;
  for (const auto& e : f.events) got.emplace_back(e.kind, e.args);
  using Args = QMap<QString, QString>;
  EXPECT_EQ(got, (std::vector<std::pair<QString, Args>>{{"file_sent", Args{{"name", "a.bin"}}},
                                                         {"file_failed", Args{{"reason", "too_big"}}},
                                                         {"file_sent", Args{{"name", ""}}},
                                                         {"sas_unavailable", Args{}},
                                                         {"sas_unavailable", Args{}},
                                                         {"clipboard", Args{{"text", "pano ğ"}}}}));
  const auto ts = QDateTime::currentMSecsSinceEpoch() - 25;
  f.control(R"({"t":"pong","ts":)" + std::to_string(ts) + "}");
  EXPECT_GE(f.s.stats().rttMs, 25);
  EXPECT_LT(f.s.stats().rttMs, 1000);
  const int before = f.changes;
  f.s.setAudio(false);
  EXPECT_FALSE(f.s.audioOn());
  EXPECT_EQ(f.changes, before + 1);
}

}  // namespace
}  // namespace zelk::app
