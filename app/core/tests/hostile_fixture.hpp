#pragma once
// What the viewer's hostile-host tests share: the scripted host process, one row's session as the
// session screen wires it, the process's own figures (resident memory, threads, the event loop's pauses),
// the checks that end a row, and the suite that runs a row within the bounds every row is held to. Each
// test program names its own rows; the rows are grouped by concern, one program each.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include "core/address_book.hpp"
#include "core/session.hpp"
#include "core/thumbs.hpp"
#include "core/video.hpp"
#include "log_to_temp.hpp"
#include "qt_app.hpp"
#include "zelk/rtc/runtime.hpp"

namespace zelk::app {

struct SessionProbe {
  static bool controlOpen(const RemoteSession& s) { return s.control_ && s.control_->state() == rtc::ChannelState::open; }
  // Video units received and not yet decoded or dropped: what waits in the decoding queue.
  static std::int64_t decodeBacklog(const RemoteSession& s) {
    if (!s.decoder_) return 0;
    const auto st = s.decoder_->stats();
    return static_cast<std::int64_t>(st.frames_received) - static_cast<std::int64_t>(st.counters.frames_decoded) -
           static_cast<std::int64_t>(st.counters.frames_dropped);
  }
  // Video units that reached the session's decoding thread.
  static std::uint64_t decoderReceived(const RemoteSession& s) { return s.decoder_ ? s.decoder_->stats().frames_received : 0; }
};

namespace hostile_test {

// The sessions write why they end (and what they refuse) to the app log.
[[maybe_unused]] inline const auto* const kLog = ::testing::AddGlobalTestEnvironment(new testing::LogToTemp);

using testing::app;
using testing::spinFor;
using testing::spinUntil;

// ---- the process's own figures ----

inline long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

inline int threadCount() { return static_cast<int>(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// Starts the peak (VmHWM) anew.
inline void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

constexpr long kRunawayRssKb = 2500L * 1024;
constexpr int kRunawayThreads = 200;

// Samples memory and threads while a row plays; ends the process when a row runs away.
class Watchdog {
 public:
  explicit Watchdog(std::string row) : row_(std::move(row)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const long rss = statusKb("VmRSS");
        const int threads = threadCount();
        maxRss_ = std::max(maxRss_.load(), rss);
        maxThreads_ = std::max(maxThreads_.load(), threads);
        if (rss > kRunawayRssKb || threads > kRunawayThreads) {
          std::fprintf(stderr, "hostile-host row %s ran away: %ld MB resident, %d threads; ending the test process\n",
                       row_.c_str(), rss / 1024, threads);
          std::fflush(stderr);
          _exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~Watchdog() {
    stop_ = true;
    thread_.join();
  }
  long maxRssKb() const { return maxRss_; }
  int maxThreads() const { return maxThreads_; }

 private:
  std::string row_;
  std::atomic<bool> stop_{false};
  std::atomic<long> maxRss_{0};
  std::atomic<int> maxThreads_{0};
  std::thread thread_;
};

// The longest pause of the event loop, seen by a 10 ms timer, and the most CPU time the UI thread spent
// within one pause. On a loaded machine a pause stretches while the thread waits for a core; the CPU it
// spent in the pause is its own work, whatever the load.
class Heartbeat {
 public:
  Heartbeat() {
    clock_.start();
    cpuLast_ = threadCpuMs();
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.elapsed();
      const double cpu = threadCpuMs();
      maxGap_ = std::max(maxGap_, now - last_);
      maxBusy_ = std::max(maxBusy_, cpu - cpuLast_);
      last_ = now;
      cpuLast_ = cpu;
    });
    timer_.start(10);
  }
  qint64 maxGapMs() const { return maxGap_; }
  double maxBusyMs() const { return maxBusy_; }

 private:
  static double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
  }
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 maxGap_ = 0;
  double cpuLast_ = 0;
  double maxBusy_ = 0;
};

// ---- the scripted host ----

class HostileHost {
 public:
  void start() {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      while (process_.canReadLine()) {
        const QString line = QString::fromUtf8(process_.readLine()).trimmed();
        lines_.push_back(line);
      }
    });
    process_.start(ZELK_HOSTILE_HOST, {});
    ASSERT_TRUE(process_.waitForStarted());
    ASSERT_TRUE(spinUntil([&] { return !lines_.empty() || process_.state() != QProcess::Running; }, 20000));
    const QStringList port = lines_.front().split(' ');
    ASSERT_EQ(port.size(), 3) << lines_.front().toStdString();
    port_ = port[1].toInt();
    latePort_ = port[2].toInt();
  }
  ~HostileHost() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(2000);
  }

  // Sets the behaviour for the next connection; forgets what was seen so far.
  void variant(const std::string& name) {
    lines_.clear();
    process_.write(("variant " + name + "\n").c_str());
    ASSERT_TRUE(spinUntil([&] { return saw("ready " + name); }, 10000)) << "host did not take " << name;
  }
  void command(const std::string& line) { process_.write((line + "\n").c_str()); }
  bool saw(const std::string& line) const { return lines_.contains(QString::fromStdString(line)); }
  bool sawPrefix(const std::string& prefix) const {
    for (const auto& l : lines_)
      if (l.startsWith(QString::fromStdString(prefix))) return true;
    return false;
  }
  QStringList lines() const { return lines_; }
  bool alive() const { return process_.state() == QProcess::Running; }
  int port() const { return port_; }
  int latePort() const { return latePort_; }

 private:
  QProcess process_;
  QStringList lines_;
  int port_ = 0, latePort_ = 0;
};

// Threads one session of the viewer runs (the stack's transport, the decoding and sound threads), with room.
constexpr int kSessionThreads = 40;

// The viewer's threads after the warm-up session, for rows that compare with it.
struct HostileHostTestBaseline {
  static inline int threads = 0;
};

// ---- one row ----

struct Play {
  HostileHost& host;
  std::unique_ptr<RemoteSession> session;
  QTemporaryDir dir;
  std::unique_ptr<QSettings> prefs;
  MemorySecretStore secrets;
  std::unique_ptr<AddressBook> book;
  std::unique_ptr<ThumbStore> thumbs;
  QImage shownThumb;  // what a computer's card shows
  int clipboardEvents = 0;
  QStringList clipboardTexts;  // the texts handed to the screen, in order
  int thumbsTaken = 0;  // pictures the session handed on
  bool everConnected = false;
  std::int64_t maxBacklog = 0;

  explicit Play(HostileHost& h) : host(h) {
    prefs = std::make_unique<QSettings>(dir.filePath("app.ini"), QSettings::IniFormat);
    book = std::make_unique<AddressBook>(*prefs, secrets);
    thumbs = ThumbStore::load(dir.filePath("thumbs"));
  }

  QString target() const { return QStringLiteral("127.0.0.1:%1").arg(host.port()); }

  // The session as the session screen wires it: pictures into the store, the card redrawn from it, the
  // computer recorded once connected.
  void open(int port = 0) {
    const QString t = QStringLiteral("127.0.0.1:%1").arg(port ? port : host.port());
    auto parsed = Target::parse(t);
    ASSERT_TRUE(parsed);
    session = std::make_unique<RemoteSession>("pw", Quality::balanced, "", *parsed);
    const QString key = parsed->target;
    session->onThumb = [this, key](const QByteArray& jpeg) {
      ++thumbsTaken;
      thumbs->save(key, jpeg);
    };
    QObject::connect(thumbs.get(), &ThumbStore::changed, session.get(), [this, key] {
      if (auto image = thumbs->image(key)) shownThumb = *image;
    });
    QObject::connect(session.get(), &RemoteSession::events, [this](const SessionEvent& e) {
      if (e.kind != QLatin1String("clipboard")) return;
      ++clipboardEvents;
      clipboardTexts << e.args.value(QStringLiteral("text"));
    });
    QObject::connect(session.get(), &RemoteSession::changed, [this, key] {
      if (session->state() == SessionState::connected && !everConnected) {
        everConnected = true;
        std::vector<TextMap> adapters;
        for (const auto& a : session->hostAdapters()) {
          TextMap m;
          for (auto it = a.begin(); it != a.end(); ++it) m.entries.emplace_back(it.key(), it.value());
          adapters.push_back(std::move(m));
        }
        book->recordConnection(key, session->hostName(), adapters);
      }
    });
    session->start();
  }

  // Ends early when the host process is gone: nothing more would come.
  bool waitState(SessionState s, int ms) {
    return spinUntil([&] { return session->state() == s || !host.alive(); }, ms) && session->state() == s;
  }

  void finish() {
    if (!session) return;
    bool closed = false;
    session->close([&] { closed = true; });
    EXPECT_TRUE(spinUntil([&] { return closed; }, 15000)) << "close did not complete";
    session->dispose();
    session.reset();
    spinFor(50);  // deleteLater of the socket
  }

  // What the app keeps about the host: its preferences file (the address book is in it).
  qint64 storedBytes() {
    prefs->sync();
    return QFileInfo(dir.filePath("app.ini")).size();
  }
  // The stored pictures: one per computer, however many the host sends.
  qint64 thumbBytes() const {
    qint64 n = 0;
    for (const QFileInfo& f : QDir(dir.filePath("thumbs")).entryInfoList(QDir::Files)) n += f.size();
    return n;
  }
};

struct Row {
  const char* name;
  long memoryBoundMb;           // peak resident growth allowed during the row
  std::function<void(Play&)> play;  // drives the row and checks the session's outcome
  // Set while the viewer still fails the row: what it lacks. The row is then skipped with this text.
  const char* pending = nullptr;
};

inline void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The session's state and error as one text, for messages.
inline std::string outcome(const RemoteSession& s) {
  return toString(s.state()).toStdString() + " " + s.error().value_or("-").toStdString();
}

inline void expectFailedWith(Play& p, const char* key, int withinMs) {
  ASSERT_TRUE(p.waitState(SessionState::failed, withinMs)) << outcome(*p.session);
  EXPECT_EQ(p.session->error().value_or(""), QString(key));
}

inline void connectHonestly(Play& p) {
  p.open();
  // Generous: the WebRTC set-up of both ends shares a loaded machine.
  ASSERT_TRUE(p.waitState(SessionState::connected, 60000))
      << outcome(*p.session) << "; host saw: " << p.host.lines().join(" | ").toStdString();
}

// Connected, then the host's stream never yields a picture of it while units keep coming: the session
// ends with `err_video_unreadable` once the viewer's requests for a key frame have had their time, and
// no picture of the stream was shown.
inline void nothingDecodes(Play& p, const char* row) {
  p.open();
  QObject guard;
  std::atomic<int> shown{0};
  QObject::connect(p.session->renderer(), &VideoRenderer::frameReady, &guard, [&](int, int) { ++shown; });
  ASSERT_TRUE(p.waitState(SessionState::connected, 60000))
      << outcome(*p.session) << "; host saw: " << p.host.lines().join(" | ").toStdString();
  QElapsedTimer sinceConnected;
  sinceConnected.start();
  expectFailedWith(p, "err_video_unreadable", 60000);
  const SessionStats& st = p.session->stats();
  std::printf("hostile-host %s: %s %lld ms after connected, %lld units received, %lld decoded, %d shown, %lld requests "
              "for a key frame seen by the host\n",
              row, outcome(*p.session).c_str(), static_cast<long long>(sinceConnected.elapsed()), static_cast<long long>(st.framesReceived),
              static_cast<long long>(st.framesDecoded), shown.load(),
              static_cast<long long>(p.host.lines().count(QStringLiteral("event control keyframe")) +
                                     p.host.lines().count(QStringLiteral("event pli"))));
  EXPECT_EQ(shown.load(), 0) << "a picture of the stream was shown";
  // What the log says of the end: the error, and why the stream was refused.
  EXPECT_TRUE(p.session->endReason().startsWith(QStringLiteral("err_video_unreadable: ") +
                                                  QString::fromLatin1(kNothingDecoded.data(), static_cast<qsizetype>(kNothingDecoded.size()))))
      << p.session->endReason().toStdString();
}

// Connected, then the host sends packets or units the viewer cannot read among an honest stream's
// (`junkIn` says when enough of them have come): the session goes on, and so do its pictures. Some rows
// need the test hooks, through which the host rewrites its packets.
inline void goesOn(Play& p, const char* row, const std::function<bool()>& junkIn, bool hooks = true) {
#ifndef ZELK_TEST_HOOKS
  if (hooks) GTEST_SKIP() << "the host writes its packets through a test hook";
#endif
  ASSERT_NO_FATAL_FAILURE(connectHonestly(p));
  QObject guard;
  std::atomic<int> shown{0};
  QObject::connect(p.session->renderer(), &VideoRenderer::frameReady, &guard, [&](int, int) { ++shown; });
  const auto ended = [&] { return p.session->state() != SessionState::connected || !p.host.alive(); };
  ASSERT_TRUE(spinUntil([&] { return junkIn() || ended(); }, 60000) && junkIn()) << outcome(*p.session);
  // A second of the stream's pictures after it.
  const int before = shown;
  spinUntil([&] { return shown >= before + 30 || ended(); }, 60000);
  const SessionStats& st = p.session->stats();
  std::printf("hostile-host %s: %s, %d pictures before the junk was in, %d after; %lld units received, %lld decoded, "
              "%lld repairs received, %lld NACKs\n",
              row, outcome(*p.session).c_str(), before, shown - before, static_cast<long long>(st.framesReceived),
              static_cast<long long>(st.framesDecoded), static_cast<long long>(st.retransmittedPacketsReceived),
              static_cast<long long>(st.nackCount));
  EXPECT_EQ(outcome(*p.session), "SessionState.connected -") << p.session->endReason().toStdString();
  EXPECT_GE(shown - before, 30) << "the pictures stopped";
}

// The UI thread's own work in one pause of its loop. Its wall-clock length is bounded only loosely: a
// loaded machine stretches it, while a loop that waits for something the peer holds stays stuck far longer.
constexpr double kMaxBusyMs = 500;
constexpr qint64 kMaxGapMs = 5000;
constexpr qint64 kStoredBound = 8 * 1024;
constexpr qint64 kThumbBound = 256 * 1024;

// The suite's host, warmed up by one honest session; each row runs through `play`, which checks the bounds
// every row shares.
class HostileHostSuite : public ::testing::TestWithParam<Row> {
 public:
  static void SetUpTestSuite() {
    app();
    ASSERT_TRUE(rtc::initialize());
    host_ = new HostileHost;
    ASSERT_NO_FATAL_FAILURE(host_->start());
    // A first honest session brings up what lives for the whole process (the stack's clocks and
    // pools), so every row compares with a warm process.
    ASSERT_NO_FATAL_FAILURE(host_->variant("honest"));
    Play warm(*host_);
    ASSERT_NO_FATAL_FAILURE(connectHonestly(warm));
    warm.finish();
    host_->command("end");
    spinFor(1000);
    baselineThreads_ = threadCount();
    HostileHostTestBaseline::threads = baselineThreads_;
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  static inline HostileHost* host_ = nullptr;
  static inline int baselineThreads_ = 0;

 protected:
  void play(const Row& row);
};

inline void HostileHostSuite::play(const Row& row) {
  if (row.pending && !qEnvironmentVariableIsSet("ZELK_HOSTILE_ALL_ROWS")) GTEST_SKIP() << row.pending;
  ASSERT_TRUE(host_ && host_->alive());
  ASSERT_NO_FATAL_FAILURE(host_->variant(row.name));
  const int threadsBefore = threadCount();
  const long rssBefore = statusKb("VmRSS");
  resetPeak();
  qint64 maxGap = 0, closeGap = 0;
  double maxBusy = 0;
  long peakKb = 0;
  int peakThreads = 0;
  qint64 stored = 0, pictures = 0;
  {
    Play p(*host_);
    Heartbeat beat;
    Watchdog dog(row.name);
    row.play(p);
    stored = p.storedBytes();
    pictures = p.thumbBytes();
    {
      Heartbeat closing;
      p.finish();
      closeGap = closing.maxGapMs();
    }
    maxGap = beat.maxGapMs();
    maxBusy = beat.maxBusyMs();
    peakKb = std::max(dog.maxRssKb(), statusKb("VmHWM"));
    peakThreads = dog.maxThreads();
  }
  host_->command("end");
  // Every thread the row started ends with its session. Pool threads of the stack and of Qt that live
  // on from the warm-up may end in between, so the count is held against the larger of the two.
  const int threadBound = std::max(threadsBefore, baselineThreads_);
  const bool threadsBack = spinUntil([&] { return threadCount() <= threadBound; }, 15000);
  const long growthMb = (peakKb - rssBefore) / 1024;
  std::printf("hostile-host row %-18s peak +%4ld MB (bound %ld), loop gap %4lld ms (busy %3.0f ms, closing %4lld ms), "
              "threads %d -> peak %d -> %d, app.ini %lld B, thumbnails %lld B\n",
              row.name, growthMb, row.memoryBoundMb, static_cast<long long>(maxGap), maxBusy,
              static_cast<long long>(closeGap), threadsBefore, peakThreads,
              threadCount(), static_cast<long long>(stored), static_cast<long long>(pictures));
  std::fflush(stdout);
  EXPECT_LE(growthMb, row.memoryBoundMb) << "resident memory grew past the row's bound";
  EXPECT_LE(maxBusy, kMaxBusyMs) << "the UI thread worked without returning to its loop";
  EXPECT_LE(maxGap, kMaxGapMs) << "the event loop paused";
  EXPECT_TRUE(threadsBack) << threadCount() << " threads left, " << threadBound << " allowed";
  EXPECT_LE(stored, kStoredBound) << "stored host-supplied data without a bound";
  EXPECT_LE(pictures, kThumbBound) << "more than one picture kept for one computer";
}

}  // namespace hostile_test
}  // namespace zelk::app
