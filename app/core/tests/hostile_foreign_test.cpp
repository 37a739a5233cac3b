// The viewer against a host that sends streams no track of the session is for, against answers that name
// the host's streams in any honest layout, and against its own end: streams named nowhere, a new one after
// another; streams the answer names, each losing packets; a second answer; and the viewer closing the
// session. Rows of the hostile-host suite (hostile_fixture.hpp), held to the same
// bounds.
#include <gtest/gtest.h>

#include <QFile>

#include "core/applog.hpp"
#include "hostile_fixture.hpp"

namespace zelk::app {
namespace {

using namespace hostile_test;
using testing::spinUntil;

// The numbers of the host's last line that starts with `prefix` ("event churn 300 95": {300, 95}).
std::vector<long long> lastNumbers(const HostileHost& host, const QString& prefix) {
  std::vector<long long> out;
  const QStringList lines = host.lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->startsWith(prefix)) continue;
    for (const QString& f : it->mid(prefix.size()).split(' ', Qt::SkipEmptyParts)) out.push_back(f.toLongLong());
    break;
  }
  return out;
}

// Waits until the host's line `prefix` + `count` has come, or the session or host ended.
bool awaitCount(Play& p, const char* prefix, long long count) {
  const QString pre = QString::fromLatin1(prefix);
  return spinUntil([&] {
    const auto n = lastNumbers(p.host, pre);
    return (!n.empty() && n[0] >= count) || p.session->state() != SessionState::connected || !p.host.alive();
  }, 120000) && p.session->state() == SessionState::connected;
}

// A hundred new streams a second beside the honest one, four packets each: from the 300th stream to the
// 1,500th, the viewer builds nothing lasting for them (threads, resident memory) and its pictures keep
// the honest stream's rate.
void streamChurn(Play& p) {
  ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
  QObject guard;
  int shown = 0, peakThreads = 0;
  QObject::connect(p.session->renderer(), &VideoRenderer::frameReady, &guard, [&](int, int) { ++shown; });
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] { peakThreads = std::max(peakThreads, threadCount()); });
  sample.start(20);
  ASSERT_TRUE(awaitCount(p, "event churn ", 300)) << outcome(*p.session);
  const long rssAt300 = statusKb("VmRSS");
  const int threadsAt300 = threadCount(), shownAt300 = shown;
  const long long unitsAt300 = lastNumbers(p.host, QStringLiteral("event churn "))[1];
  ASSERT_TRUE(awaitCount(p, "event churn ", 1500)) << outcome(*p.session);
  const long rssAt1500 = statusKb("VmRSS");

  const int threadsAt1500 = threadCount();
  const long long units = lastNumbers(p.host, QStringLiteral("event churn "))[1] - unitsAt300;
  const int pictures = shown - shownAt300;
  std::printf("hostile-host ssrc_churn: streams 300 -> 1500: threads %d -> %d (peak %d, %d before the suite's "
              "rows), resident %ld -> %ld MB (%+ld KB), %d pictures shown of %lld honest units sent\n",
              threadsAt300, threadsAt1500, peakThreads, HostileHostTestBaseline::threads, rssAt300 / 1024,
              rssAt1500 / 1024, rssAt1500 - rssAt300, pictures, units);
  EXPECT_LE(peakThreads, HostileHostTestBaseline::threads + kSessionThreads) << "threads for streams named nowhere";
  EXPECT_LE(threadsAt1500, threadsAt300 + 2);
  // 1,200 streams: a lasting kilobyte each would show.
  EXPECT_LE(rssAt1500 - rssAt300, 8 * 1024L) << "memory kept for streams named nowhere";
  EXPECT_GE(pictures, units / 2) << "the honest picture lost its rate";
}

// Nineteen streams the answer names beside the honest one, each losing every other packet, and an honest
// stream on a path that loses some of its packets and every repair: the viewer asks for at most 200
// packets a second in all, and its figures count every request the host heard.
void lossyStreams(Play& p) {
  ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
  const SessionStats& st = p.session->stats();
  const QString lossy = QStringLiteral("event lossy ");
  ASSERT_TRUE(awaitCount(p, "event lossy ", 60)) << outcome(*p.session);
  const long long heardFrom = lastNumbers(p.host, lossy)[1];
  const std::int64_t countedFrom = st.nackCount;
  QElapsedTimer clock;
  clock.start();
  ASSERT_TRUE(awaitCount(p, "event lossy ", 360)) << outcome(*p.session);
  const long long heard = lastNumbers(p.host, lossy)[1] - heardFrom;
  const double seconds = double(clock.elapsed()) / 1000.0;
  // The session reads its statistics once a second: the count it holds then.
  const std::int64_t readAt = st.nackCount;
  spinUntil([&] { return st.nackCount != readAt || p.session->state() != SessionState::connected; }, 5000);
  const std::int64_t counted = st.nackCount - countedFrom;
  std::printf("hostile-host ssrc_lossy_20: the host heard %lld requests for lost packets in %.1f s (%.0f a second), "
              "the viewer counted %lld; %lld units received, %lld decoded\n",
              heard, seconds, double(heard) / seconds, static_cast<long long>(counted),
              static_cast<long long>(st.framesReceived), static_cast<long long>(st.framesDecoded));
  EXPECT_GT(heard, 0) << "the honest stream's losses were not asked for";
  // A full budget at the start, and two of the session's readings of its statistics around the window.
  EXPECT_LE(double(heard), 200.0 * (seconds + 1.0));
  EXPECT_GE(double(counted) + 400.0, double(heard)) << "NACKs sent that the figures do not count";
}

// Waits until `shown` reaches `count`, or the session or the host ended; says whether it did.
bool awaitPictures(Play& p, const std::atomic<int>& shown, int count) {
  return spinUntil([&] { return shown >= count || p.session->state() != SessionState::connected || !p.host.alive(); },
                   60000) &&
         shown >= count;
}

// An honest host whose answer names its streams in a layout of its own: its pictures play.
void layoutPlays(Play& p, const char* row) {
  p.open();
  QObject guard;
  std::atomic<int> shown{0};
  QObject::connect(p.session->renderer(), &VideoRenderer::frameReady, &guard, [&](int, int) { ++shown; });
  ASSERT_TRUE(p.waitState(SessionState::connected, 60000)) << outcome(*p.session);
  ASSERT_TRUE(p.host.saw("event answer_laid")) << p.host.lines().join(" | ").toStdString();
  QElapsedTimer clock;
  clock.start();
  const bool played = awaitPictures(p, shown, 60);
  std::printf("hostile-host %s: %d pictures %lld ms after connected; %s\n", row, shown.load(),
              static_cast<long long>(clock.elapsed()), p.session->stats().diagnostics().toStdString().c_str());
  EXPECT_TRUE(played) << "the host's pictures did not play: " << outcome(*p.session);
  EXPECT_EQ(p.session->stats().unnamedStreamPackets, 0);
}

// Pictures play, then the host sends a second answer that names other streams; the stack refuses it, and
// the pictures go on.
void refusedAnswerChangesNothing(Play& p) {
  ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
  QObject guard;
  std::atomic<int> shown{0};
  QObject::connect(p.session->renderer(), &VideoRenderer::frameReady, &guard, [&](int, int) { ++shown; });
  ASSERT_TRUE(awaitPictures(p, shown, 30)) << outcome(*p.session);
  p.host.command("second_answer");
  ASSERT_TRUE(spinUntil([&] { return p.host.saw("event second_answer_sent") || !p.host.alive(); }, 10000));
  const int before = shown;
  const bool played = awaitPictures(p, shown, before + 90);
  std::printf("hostile-host answer_refused_second: %d pictures before the second answer, %d after; %s\n", before,
              shown - before, outcome(*p.session).c_str());
  EXPECT_TRUE(played) << "the pictures stopped after a refused answer: " << outcome(*p.session);
}

// The host names only streams it does not send and sends its picture under another: no picture, and the
// session says why in its figures and its log.
void unnamedStreamSaid(Play& p) {
  const auto logFile = AppLog::_f();
  ASSERT_TRUE(logFile);
  const qint64 from = QFileInfo(*logFile).size();
  ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
  const SessionStats& st = p.session->stats();
  spinUntil([&] { return st.unnamedStreamPackets > 0 || p.session->state() != SessionState::connected; }, 60000);
  std::printf("hostile-host answer_others_only: %s; %s\n", outcome(*p.session).c_str(), st.diagnostics().toStdString().c_str());
  EXPECT_GT(st.unnamedStreamPackets, 0) << "the figures do not say why no picture comes";
  EXPECT_EQ(st.framesReceived, 0);
  QFile f(*logFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  f.seek(from);
  EXPECT_TRUE(QString::fromUtf8(f.readAll()).contains(QStringLiteral("is not one the remote description names")))
      << "the log does not say why no picture comes";
}

// The viewer closes a connected session; the host answers its bye as the real host does, by ending its
// side. The log names the viewer's close as the end, once, and never the transport's end that follows.
void viewerCloses(Play& p) {
  ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
  const auto logFile = AppLog::_f();
  ASSERT_TRUE(logFile);
  const qint64 from = QFileInfo(*logFile).size();
  bool closed = false;
  p.session->close([&] { closed = true; });
  ASSERT_TRUE(spinUntil([&] { return closed; }, 30000)) << "close did not complete";
  EXPECT_TRUE(p.host.saw("event bye_answered")) << "the bye did not reach the host";
  // Whatever the stack still reports after the teardown.
  spinUntil([] { return false; }, 500);
  QFile f(*logFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  f.seek(from);
  QStringList ends;
  for (const QString& line : QString::fromUtf8(f.readAll()).split('\n'))
    if (line.contains(QStringLiteral("oturum bitti: "))) ends << line.mid(line.indexOf(QStringLiteral("oturum bitti: ")));
  std::printf("hostile-host viewer_close: %s; end %s\n", ends.join(QStringLiteral(" | ")).toStdString().c_str(),
              outcome(*p.session).c_str());
  EXPECT_EQ(ends, QStringList{QStringLiteral("oturum bitti: closed: izleyici oturumu kapattı")});
  EXPECT_EQ(p.session->endReason(), QStringLiteral("closed: izleyici oturumu kapattı"));
}

const Row kStreamRows[] = {
    {"ssrc_churn", 150, [](Play& p) { streamChurn(p); }},
    {"ssrc_lossy_20", 150, [](Play& p) { lossyStreams(p); }},
    {"viewer_close", 150, [](Play& p) { viewerCloses(p); }},
    // Answers an honest host may give: each showed no picture at all while the viewer took only the first
    // streams it named.
    {"answer_no_ssrc", 150, [](Play& p) { layoutPlays(p, "answer_no_ssrc"); }},
    {"answer_repair_first", 150, [](Play& p) { layoutPlays(p, "answer_repair_first"); }},
    {"answer_sender_fifth", 150, [](Play& p) { layoutPlays(p, "answer_sender_fifth"); }},
    // Its picture froze when the refused answer still chose the streams.
    {"answer_refused_second", 150, [](Play& p) { refusedAnswerChangesNothing(p); }},
    {"answer_others_only", 150, [](Play& p) { unnamedStreamSaid(p); }},
};

class HostileStreamsTest : public HostileHostSuite {};

TEST_P(HostileStreamsTest, Row) {
#ifndef ZELK_TEST_HOOKS
  if (std::string(GetParam().name).rfind("ssrc_", 0) == 0) GTEST_SKIP() << "the host sends its streams through a test hook";
#endif
  play(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Streams, HostileStreamsTest, ::testing::ValuesIn(kStreamRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelk::app
