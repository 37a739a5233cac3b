#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "core/session.hpp"
#include "core/session_stats.hpp"
#include "core/strings.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

TEST(VideoRecovery, NoPictureSchedule) {
  VideoRecovery r;
  std::vector<int> keys, reattach, logs;
  for (int s = 1; s <= 30; ++s) {
    auto step = r.tick(true, s * 60, s * 60);  // frames decode, none reaches the screen
    EXPECT_EQ(step.noVideoSeconds, s);
    if (step.keyframe) keys.push_back(s);
    if (step.reattach) reattach.push_back(s);
    if (step.log) logs.push_back(s);
  }
  EXPECT_EQ(keys, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 15, 18, 21, 24, 27, 30}));
  EXPECT_EQ(reattach, (std::vector<int>{4, 8, 12, 16, 20}));
  EXPECT_EQ(logs, (std::vector<int>{5, 10, 15, 20, 25, 30}));
  EXPECT_EQ(r.reattachments(), 5);
}

TEST(VideoRecovery, NothingDecodedMeansNoReattachment) {
  VideoRecovery r;
  for (int s = 1; s <= 12; ++s) EXPECT_FALSE(r.tick(true, s * 10, 0).reattach);
}

TEST(VideoRecovery, StalledPictureAsksEveryOtherSecondAndRecovers) {
  VideoRecovery r;
  EXPECT_EQ(r.tick(false, 100, 100).noVideoSeconds, 0);
  std::vector<int> keys;
  for (int s = 1; s <= 6; ++s) {
    auto step = r.tick(false, 100 + s * 60, 100);  // frames arrive, none decodes
    EXPECT_FALSE(step.reattach);
    EXPECT_FALSE(step.log);
    if (step.keyframe) keys.push_back(s);
  }
  EXPECT_EQ(keys, (std::vector<int>{2, 4, 6}));
  auto back = r.tick(false, 500, 460);
  EXPECT_EQ(back.noVideoSeconds, 0);
  EXPECT_FALSE(back.keyframe);
}

Json inbound(std::int64_t bytes) {
  return {{"type", "inbound-rtp"}, {"id", "in"}, {"kind", "video"}, {"bytesReceived", bytes},
          {"framesReceived", 120.9}, {"framesDecoded", 118}, {"codecId", "c1"}, {"frameWidth", 1920},
          {"frameHeight", 1080}, {"decoderImplementation", "libdav1d"}};
}

TEST(SessionStats, ReportsIntoFields) {
  SessionStats s;
  RateCounter rate;
  Json reports = Json::array({
      {{"type", "codec"}, {"id", "c1"}, {"mimeType", "video/H264"}},
      inbound(1000),
      {{"type", "inbound-rtp"}, {"id", "a"}, {"kind", "audio"}, {"bytesReceived", 999999}},
      {{"type", "candidate-pair"}, {"id", "p1"}, {"state", "succeeded"}, {"nominated", true},
       {"localCandidateId", "l1"}, {"remoteCandidateId", "r1"}},
      {{"type", "local-candidate"}, {"id", "l1"}, {"candidateType", "host"}},
      {{"type", "remote-candidate"}, {"id", "r1"}, {"candidateType", "relay"}},
  });
  ASSERT_TRUE(applyStatsReports(s, rate, reports, 10000));
  EXPECT_EQ(s.codec, "H264");
  EXPECT_EQ(s.framesReceived, 120);  // truncated
  EXPECT_EQ(s.framesDecoded, 118);
  EXPECT_EQ(s.kbps, 0);  // no previous tick yet
  EXPECT_TRUE(s.relay);  // the fallback pair: succeeded and nominated
  // 250000 bytes in 1000 ms.
  reports[1] = inbound(251000);
  ASSERT_TRUE(applyStatsReports(s, rate, reports, 11000));
  EXPECT_EQ(s.kbps, 2000);
  // A counter that went back starts the count again: no negative rate, the next interval measures anew.
  reports[1] = inbound(500);
  ASSERT_TRUE(applyStatsReports(s, rate, reports, 12000));
  EXPECT_EQ(s.kbps, 2000);
  reports[1] = inbound(125500);
  ASSERT_TRUE(applyStatsReports(s, rate, reports, 13000));
  EXPECT_EQ(s.kbps, 1000);
  EXPECT_EQ(s.diagnostics(), "H264 (libdav1d) · alınan 120 / çözülen 118 / düşen 0 / anahtar 0 · çözülen boyut 1920x1080 · "
                             "kayıp 0 · PLI 0 · NACK 0");
}

// The line under the connection info speaks the user's language; the app log keeps the Turkish one. A
// decoder or codec name from the peer holding a placeholder does not turn into a figure.
TEST(SessionStats, DiagnosticsInEachLanguage) {
  SessionStats st;
  st.codec = "H264";
  st.decoder = "{lost}";
  st.framesReceived = 120;
  st.framesDecoded = 118;
  st.framesDropped = 2;
  st.keyFramesDecoded = 3;
  st.frameWidth = 1920;
  st.frameHeight = 1080;
  st.packetsLost = 5;
  st.pliCount = 6;
  st.nackCount = 7;
  struct Case {
    const char* language;
    const char* line;
  } const cases[] = {
      {"en", "H264 ({lost}) · received 120 / decoded 118 / dropped 2 / key frames 3 · decoded size 1920x1080 · "
             "lost 5 · PLI 6 · NACK 7"},
      {"de", "H264 ({lost}) · empfangen 120 / dekodiert 118 / verworfen 2 / Keyframes 3 · dekodierte Größe "
             "1920x1080 · verloren 5 · PLI 6 · NACK 7"},
      {"tr", "H264 ({lost}) · alınan 120 / çözülen 118 / düşen 2 / anahtar 3 · çözülen boyut 1920x1080 · kayıp 5 · "
             "PLI 6 · NACK 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(st.diagnostics(S(c.language)), QString::fromUtf8(c.line)) << c.language;
  EXPECT_EQ(st.diagnostics(), st.diagnostics(S("tr")));
  st.decoder.clear();
  EXPECT_TRUE(st.diagnostics(S("en")).startsWith("H264 · received 120"));
  // The host's picture under a stream its answer does not name: said after the figures.
  st.unnamedStreamPackets = 42;
  EXPECT_TRUE(st.diagnostics(S("en")).endsWith(" · NACK 7 · 42 packets of a stream the remote computer did not name, dropped"))
      << st.diagnostics(S("en")).toStdString();
  EXPECT_TRUE(st.diagnostics().endsWith(QString::fromUtf8(" · uzak bilgisayarın adlandırmadığı bir akışın 42 paketi atıldı")));
}

TEST(SessionStats, SelectedPairAndUnchangedRelay) {
  SessionStats s;
  s.relay = true;
  RateCounter rate;
  // Neither a selected pair nor a nominated succeeded one: relay keeps its value.
  Json none = Json::array({{{"type", "candidate-pair"}, {"id", "p"}, {"state", "in-progress"}, {"nominated", true}}});
  ASSERT_TRUE(applyStatsReports(s, rate, none, 1));
  EXPECT_TRUE(s.relay);
  Json selected = Json::array({
      {{"type", "transport"}, {"selectedCandidatePairId", "p2"}},
      {{"type", "candidate-pair"}, {"id", "p1"}, {"state", "succeeded"}, {"nominated", true},
       {"localCandidateId", "relay1"}, {"remoteCandidateId", "x"}},
      {{"type", "candidate-pair"}, {"id", "p2"}, {"state", "succeeded"}, {"localCandidateId", "h"}, {"remoteCandidateId", "h2"}},
      {{"type", "local-candidate"}, {"id", "relay1"}, {"candidateType", "relay"}},
      {{"type", "local-candidate"}, {"id", "h"}, {"candidateType", "host"}},
  });
  ASSERT_TRUE(applyStatsReports(s, rate, selected, 2));
  EXPECT_FALSE(s.relay);
  // Reports of the wrong shape end the tick without harm.
  EXPECT_FALSE(applyStatsReports(s, rate, Json::object(), 3));
  EXPECT_FALSE(applyStatsReports(s, rate, Json::array({1}), 3));
  Json odd = Json::array({{{"type", "inbound-rtp"}, {"kind", "video"}, {"framesReceived", "many"}, {"bytesReceived", 1e300}}});
  EXPECT_TRUE(applyStatsReports(s, rate, odd, 4));
  EXPECT_EQ(s.framesReceived, 0);
}

TEST(MonitorInfo, FromJson) {
  auto m = MonitorInfo::fromJson(Json::parse(R"({"index":1,"name":"B","left":5,"top":0,"width":960.0,"height":1080,"primary":true})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 1);
  EXPECT_EQ(m->width, 960);
  EXPECT_TRUE(m->primary);
  EXPECT_FALSE(MonitorInfo::fromJson(Json::parse(R"({"index":0,"width":1,"height":1})"))->primary);
  for (const char* bad : {R"({"width":1,"height":1})", R"({"index":"0","width":1,"height":1})",
                          R"({"index":0,"width":1,"height":1,"name":5})", "[]", "null"})
    EXPECT_FALSE(MonitorInfo::fromJson(Json::parse(bad))) << bad;
}

TEST(SessionState, TextForm) {
  EXPECT_EQ(toString(SessionState::connected), "SessionState.connected");
  EXPECT_EQ(toString(SessionState::failed), "SessionState.failed");
}

// An ending app waits for the goodbyes of the sessions whose close has begun, and no longer than its
// limit for one that never finishes.
TEST(SessionsClosing, TheEndingAppWaitsForTheGoodbyesUpToItsLimit) {
  using namespace std::chrono_literals;
  testing::app();
  const Target target = *Target::parse("127.0.0.1:21118");
  struct Case {
    const char* what;
    int closes;         // sessions whose close begins
    bool ownerDisposes; // as the session screen does once the close has finished
    bool allDone;
  } cases[] = {
      {"nothing closing", 0, true, true},
      {"two goodbyes", 2, true, true},
      {"a close that never finishes", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<RemoteSession>> sessions;
    for (int i = 0; i < c.closes; ++i) {
      auto& s = sessions.emplace_back(std::make_unique<RemoteSession>("", Quality::balanced, "", target));
      s->close([s = s.get(), dispose = c.ownerDisposes] {
        if (dispose) s->dispose();
      });
    }
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(RemoteSession::finishClosing(c.allDone ? 10s : 400ms), c.allDone);
    if (!c.allDone) {
      EXPECT_GE(t.elapsed(), 300);
    }
    EXPECT_LT(t.elapsed(), 8000);
    // Gone without a finished close: the next ending app does not wait for them.
    sessions.clear();
    EXPECT_TRUE(RemoteSession::finishClosing(0ms));
  }
}

}  // namespace
}  // namespace zelk::app
