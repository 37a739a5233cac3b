// See run.sh. The real agent streams the X display that the marker client keeps changing; a session
// screen connects in direct mode and draws offscreen. After the stream has settled, one window of
// `--seconds` is measured: pictures decoded and drawn, decoded-to-painted times (the renderer's frame
// signal on the decoding thread to the end of the paint that drew that picture), the process's CPU time
// split by thread, and the marker number read back from each newly drawn picture against the marker's
// own change time. The benchmark waits in the event loop (timers quit it), as the app itself does, so
// the CPU time is the app's and not a waiting loop's.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "core/address_book.hpp"
#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/open_sessions.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/video.hpp"
#include "ui/home/home_nav.hpp"
#include "ui/session/session_screen.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/tests/agent_home.hpp"
#include "ui/tests/ui_test_support.hpp"
#include "ui/views/theme.hpp"
#include "zelk/rtc/decoder.hpp"

using namespace zelk::app;

namespace {

constexpr int kDirectPort = 21118;
constexpr int kApiPort = 21149;
const char* const kToken = "benchAppRenderToken0123456789abc";
const char* const kPassword = "bench-parola-2";

// CPU seconds (utime + stime) of one thread of this process, 0 when it is gone.
double threadCpuSeconds(const QString& tid) {
  QFile f(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray s = f.readAll();
  const QList<QByteArray> fields = s.mid(s.lastIndexOf(") ") + 2).split(' ');
  return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// The process's CPU seconds so far by kind of thread: decoding (the decoding thread and the codec's own
// threads, which it starts and which inherit its name), the UI thread, and the rest (GStreamer,
// networking, sound). Threads that ended since are not counted.
struct CpuSplit {
  double decoding = 0, ui = 0, other = 0;
  double total() const { return decoding + ui + other; }
};

CpuSplit cpuSplit() {
  CpuSplit c;
  const QString self = QString::number(getpid());
  for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
    const QByteArray name = comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
    const double t = threadCpuSeconds(tid);
    if (tid == self) c.ui += t;
    else if (name == "zelk-decode") c.decoding += t;
    else c.other += t;
  }
  return c;
}

double realtimeMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double steadyMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs the event loop until `done` holds (looked at every 20 ms) or `ms` have passed.
bool waitUntil(const std::function<bool()>& done, int ms) {
  if (done()) return true;
  QEventLoop loop;
  QTimer check, limit;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  limit.setSingleShot(true);
  check.start(20);
  limit.start(ms);
  loop.exec();
  return done();
}

// Runs the event loop for `ms`, with no timer of its own in between.
void waitFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(std::min<double>(double(v.size() - 1), std::floor(p * double(v.size() - 1) + 0.5)))];
}

struct Marker {
  int x = 32, y = 32, block = 32, bits = 12;
  // The number the picture shows, or -1 when the blocks and their complement disagree (a half-updated
  // marker) or the picture is not of the screen's size.
  int read(const zelk::rtc::Picture& p) const {
    auto white = [&](int i) {
      const int cx = x + i * block + block / 2, cy = y + block / 2;
      if (cx >= p.width || cy >= p.height) return -1;
      return p.y[size_t(cy) * size_t(p.width) + size_t(cx)] > 128 ? 1 : 0;
    };
    int value = 0;
    for (int i = 0; i < bits; ++i) {
      const int a = white(i), b = white(i + bits);
      if (a < 0 || b < 0 || a == b) return -1;
      value = (value << 1) | a;
    }
    return value;
  }
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "FAILED: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  QString hostBin, markerBin, codec = QStringLiteral("auto"), mode = QStringLiteral("moving");
  int seconds = 15, width = 1600, height = 900, loss = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    const QString v = QString::fromLocal8Bit(argv[i + 1]);
    if (a == QLatin1String("--host")) hostBin = v;
    else if (a == QLatin1String("--marker")) markerBin = v;
    else if (a == QLatin1String("--seconds")) seconds = v.toInt();
    else if (a == QLatin1String("--width")) width = v.toInt();
    else if (a == QLatin1String("--height")) height = v.toInt();
    else if (a == QLatin1String("--codec")) codec = v;  // the agent's setting: "h264" forces x264
    else if (a == QLatin1String("--mode")) mode = v;    // "moving" or "typing", as bench/e2e_latency's modes
    else if (a == QLatin1String("--loss")) loss = v.toInt();  // what run.sh drops, for the figures' line
  }
  if (hostBin.isEmpty() || markerBin.isEmpty()) fail("usage: bench_app_render --host <zelk-host> --marker <marker>");
  if (mode != QLatin1String("moving") && mode != QLatin1String("typing")) fail("--mode moving|typing");
  // The screen draws offscreen; the agent and the marker use the X display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  applyTheme(app, buildTheme(Brightness::dark));
  QTemporaryDir tmp;
  const QString dir = tmp.path();
  testing::AgentHome agent(dir, "BENCH-PC");

  // The marker client first, then the agent. Moving: a window of text repaints 60 times a second, so
  // the agent streams at its full rate. Typing: the desktop stays still and only the marker changes.
  QProcess marker;
  marker.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });  // also when a step fails
  marker.setProcessChannelMode(QProcess::SeparateChannels);
  marker.start(markerBin, mode == QLatin1String("typing") ? QStringList{QStringLiteral("--typing")} : QStringList{});
  Marker where;
  std::map<int, double> markTimes;  // sequence number -> CLOCK_REALTIME ms of its change
  QByteArray markerOut;
  auto readMarker = [&] {
    markerOut += marker.readAllStandardOutput();
    int nl;
    while ((nl = markerOut.indexOf('\n')) >= 0) {
      const QList<QByteArray> f = markerOut.left(nl).split(' ');
      markerOut.remove(0, nl + 1);
      if (f.value(0) == "ready" && f.size() >= 7) {
        where = {f[3].toInt(), f[4].toInt(), f[5].toInt(), f[6].toInt()};
      } else if (f.value(0) == "mark" && f.size() >= 3) {
        markTimes[f[1].toInt() % (1 << where.bits)] = f[2].toDouble();
      }
    }
  };
  QObject::connect(&marker, &QProcess::readyReadStandardOutput, readMarker);
  if (!waitUntil([&] { return !markTimes.empty() || marker.state() == QProcess::NotRunning; }, 30000) ||
      markTimes.empty())
    fail("the marker client");

  const QString agentError = agent.setUp(hostBin, kDirectPort, kApiPort, QString::fromLatin1(kToken),
                                         QString::fromLatin1(kPassword), {{"fps", 60}, {"codec", codec}});
  if (!agentError.isEmpty()) fail(qPrintable(agentError));
  QProcess host;
  host.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGKILL); });
  host.setProcessEnvironment(agent.env);
  host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  host.setStandardOutputFile(QProcess::nullDevice());
  host.start(hostBin, {});
  if (!host.waitForStarted()) fail("the agent");
  auto api = std::make_shared<HostApi>(kApiPort, QString::fromLatin1(kToken));
  bool up = false, asking = false;
  waitUntil([&] {
    if (!asking && !up) {
      asking = true;
      api->status([&](HostApi::Json r) {
        up = r.has_value();
        asking = false;
      });
    }
    return up || host.state() == QProcess::NotRunning;
  }, 60000);
  if (!up) fail("the agent's API");

  testing::TestContext appSide(dir + "/app");
  appSide.settings->setAudio(false);
  OpenSessions& open = appSide.sessions;
  AppContext& ctx = *appSide;
  QElapsedTimer sinceOpen;
  sinceOpen.start();
  open.open(Target::direct(QStringLiteral("127.0.0.1"), kDirectPort), QString::fromLatin1(kPassword), false);

  QWidget window;
  window.resize(width, height);
  auto* lay = new QVBoxLayout(&window);
  lay->setContentsMargins(0, 0, 0, 0);
  auto* screen = new SessionScreen(ctx, open.sessions().last().id, &window);
  lay->addWidget(screen);
  window.show();
  RemoteSession* s = screen->session();
  s->setQuality(Quality::high);

  // Each decoded picture, keyed by its address while it lives (a freed picture's address comes back for
  // a later one, which replaces the entry): when it was decoded, whether in the window, whether drawn.
  // A picture of the window not drawn when the next one replaced it in the renderer is never drawn (the
  // screen draws the latest); how soon it was replaced tells a screen that fell behind from pictures
  // decoded in a burst.
  struct Decoded {
    double at = 0;
    bool inWindow = false, drawn = false;
    std::uint64_t seq = 0;
    // Tells the picture from an earlier one at the same address: that one is gone. (The pictures carry
    // no RTP time to tell them apart by.)
    std::weak_ptr<const zelk::rtc::Picture> picture;
    bool is(const void* p) const { return picture.lock().get() == p; }
  };
  std::mutex mu;
  std::atomic<bool> measuring{false};
  std::map<const void*, Decoded> decoded;
  int decodedOfWindow = 0, drawnOfWindow = 0;
  std::uint64_t decodedSeq = 0;
  std::vector<double> toPaint, glass;
  const void* previousAt = nullptr;
  std::map<std::uint64_t, double> replacedAfter;  // undrawn picture -> ms until the next one came
  std::set<std::uint64_t> drawnLate;              // drawn although already replaced (the paint had begun)
  // Drawn before the slot below recorded it: the screen's queued signal is posted first, and an idle UI
  // thread may draw the picture before this slot has run.
  std::set<const void*> drawnEarly;
  QObject::connect(s->renderer(), &VideoRenderer::frameReady, s->renderer(), [&, r = s->renderer()](int, int) {
    const auto pic = r->picture();
    const bool in = measuring;
    const double now = steadyMs();
    std::lock_guard lock(mu);
    if (previousAt) {
      const Decoded& prev = decoded[previousAt];
      if (prev.inWindow && !prev.drawn) replacedAfter[prev.seq] = now - prev.at;
    }
    const Decoded& d = decoded[pic.get()] = {now, in, drawnEarly.erase(pic.get()) > 0, ++decodedSeq, pic};
    previousAt = pic.get();
    if (in) ++decodedOfWindow;
    if (in && d.drawn) {
      ++drawnOfWindow;
      toPaint.push_back(0);  // drawn within the time this slot took to start
    }
  }, Qt::DirectConnection);

  int lastSeq = -1;
  // On this process's clock: the first picture drawn after the session was opened, and the longest
  // time between two pictures drawn in the window (the picture frozen on the screen).
  qint64 firstPictureMs = -1;
  double lastDrawnAt = -1, longestFreezeMs = 0;
  screen->onPictureDrawn = [&](const void* picture) {
    const double now = steadyMs();
    const double wall = realtimeMs();
    if (firstPictureMs < 0) firstPictureMs = sinceOpen.elapsed();
    if (measuring) {
      if (lastDrawnAt >= 0) longestFreezeMs = std::max(longestFreezeMs, now - lastDrawnAt);
      lastDrawnAt = now;
    }
    const auto* p = static_cast<const zelk::rtc::Picture*>(picture);
    bool inWindow = false;
    {
      std::lock_guard lock(mu);
      auto it = decoded.find(picture);
      if (it == decoded.end() || !it->second.is(picture)) {
        inWindow = measuring;
        if (inWindow) drawnEarly.insert(picture);
      } else if (it->second.inWindow && !it->second.drawn) {
        inWindow = true;
        it->second.drawn = true;
        if (replacedAfter.count(it->second.seq)) drawnLate.insert(it->second.seq);
        ++drawnOfWindow;
        toPaint.push_back(now - it->second.at);
      }
    }
    if (!inWindow) return;
    const int seq = where.read(*p);
    if (seq >= 0 && seq != lastSeq) {
      lastSeq = seq;
      auto m = markTimes.find(seq);
      if (m != markTimes.end() && wall >= m->second) glass.push_back(wall - m->second);
    }
  };

  if (!waitUntil([&] { return s->state() == SessionState::connected; }, 60000))
    fail(qPrintable(QStringLiteral("connected (%1)").arg(s->error().value_or(toString(s->state())))));
  if (!waitUntil([&] { return s->renderer()->videoWidth() == 1920; }, 30000)) fail("1920-wide pictures");
  waitFor(4500);  // the first key frames and the quality change are over

  // The session's counters come once a second: the stream's rates are taken between the first and the
  // last report inside the window, so that they cover the same time as the pictures they are held against.
  struct Report {
    qint64 ms;
    SessionStats stats;
  };
  std::vector<Report> reports;
  QElapsedTimer window_;
  const auto reportsOfWindow = QObject::connect(s, &RemoteSession::changed, [&] {
    if (measuring && (reports.empty() || reports.back().stats.framesReceived != s->stats().framesReceived))
      reports.push_back({window_.elapsed(), s->stats()});
  });
  const CpuSplit cpu0 = cpuSplit();
  window_.start();
  const double windowStart = steadyMs();
  lastDrawnAt = windowStart;
  measuring = true;
  waitFor(seconds * 1000);
  measuring = false;
  longestFreezeMs = std::max(longestFreezeMs, steadyMs() - lastDrawnAt);  // a freeze to the window's end
  const double elapsed = window_.elapsed() / 1000.0;
  const CpuSplit cpu1 = cpuSplit();
  QObject::disconnect(reportsOfWindow);
  waitFor(300);  // the last pictures of the window are drawn
  if (reports.size() < 2)
    fail(qPrintable(QStringLiteral("the session's statistics during the window (%1)")
                        .arg(s->error().value_or(toString(s->state())))));
  const SessionStats& stats0 = reports.front().stats;
  const SessionStats& stats1 = reports.back().stats;
  const double reported = double(reports.back().ms - reports.front().ms) / 1000.0;
  const auto perSecond = [&](double a, double b) { return (b - a) / elapsed; };
  int decodedN, drawnN;
  std::vector<double> replacedGaps;
  {
    std::lock_guard lock(mu);
    decodedN = decodedOfWindow;
    drawnN = drawnOfWindow;
    for (const auto& [seq, gap] : replacedAfter)
      if (!drawnLate.count(seq)) replacedGaps.push_back(gap);
  }

  std::printf("app_render %s, 1920x1080 high, %s, drawn into %dx%d offscreen, %.1f s window\n",
              mode.toUtf8().constData(), s->stats().diagnostics().toUtf8().constData(), width, height, elapsed);
  std::printf("  pictures decoded %d, drawn %d of them (%.1f/s); the stream: %.1f frames/s received, %.1f/s "
              "decoded, %lld dropped (the session's counters over %.1f s of the window)\n",
              decodedN, drawnN, drawnN / elapsed, double(stats1.framesReceived - stats0.framesReceived) / reported,
              double(stats1.framesDecoded - stats0.framesDecoded) / reported,
              static_cast<long long>(stats1.framesDropped - stats0.framesDropped), reported);
  if (replacedGaps.empty()) std::printf("  not drawn 0\n");
  else
    std::printf("  not drawn %zu, each replaced by the next picture within ms p50 %.2f, max %.2f\n",
                replacedGaps.size(), percentile(replacedGaps, 0.5), percentile(replacedGaps, 1.0));
  std::printf("  decoded -> painted ms p50 %.2f, p95 %.2f, max %.2f (%zu pictures)\n", percentile(toPaint, 0.5),
              percentile(toPaint, 0.95), percentile(toPaint, 1.0), toPaint.size());
  std::printf("  app CPU s/s %.3f: decoding %.3f, UI thread %.3f, other threads %.3f\n",
              perSecond(cpu0.total(), cpu1.total()), perSecond(cpu0.decoding, cpu1.decoding),
              perSecond(cpu0.ui, cpu1.ui), perSecond(cpu0.other, cpu1.other));
  std::printf("  glass-to-glass ms (marker change -> painted) p50 %.1f, p95 %.1f, max %.1f (%zu markers)\n",
              percentile(glass, 0.5), percentile(glass, 0.95), percentile(glass, 1.0), glass.size());
  // The session's own counts since it began (the loss table's row).
  const SessionStats& all = s->stats();
  std::printf("  loss %d %%: first picture %lld ms, longest freeze %.0f ms, NACKs %lld, retransmissions %lld, "
              "key-frame requests %lld, end %s, pictures %.1f/s\n",
              loss, static_cast<long long>(firstPictureMs), longestFreezeMs, static_cast<long long>(all.nackCount),
              static_cast<long long>(all.retransmittedPacketsReceived), static_cast<long long>(all.pliCount),
              s->state() == SessionState::connected ? "none" : qPrintable(s->error().value_or(toString(s->state()))),
              drawnN / elapsed);
  std::fflush(stdout);

  delete screen;
  waitFor(500);
  host.kill();
  host.waitForFinished();
  marker.kill();
  marker.waitForFinished();
  return 0;
}
