// The viewer against a host that sends streams no track of the session is for, and against its own end:
// streams named nowhere, a new one after another; streams the answer names, each losing packets; and the
// viewer closing the session. Rows of the hostile-host suite (hostile_fixture.hpp), held to the same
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
