// See run.sh. The real agent streams the X display that the marker client keeps changing; a session
// screen connects in direct mode and draws offscreen. After the stream has settled, one window of
// `--seconds` is measured: pictures drawn, decoded-to-painted times (the renderer's frame signal on the
// decoding thread to the end of the paint that drew that picture), the process's CPU time, and the
// marker number read back from each newly drawn picture against the marker's own change time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QWidget>

#include "core/address_book.hpp"
#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/open_sessions.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/video.hpp"
#include "ui/app_context.hpp"
#include "ui/home_nav.hpp"
#include "ui/session_screen.hpp"
#include "ui/theme.hpp"
#include "ui/tests/agent_home.hpp"
#include "ui/tests/ui_test_support.hpp"
#include "zelk/rtc/decoder.hpp"

using namespace zelk::app;

namespace {

constexpr int kDirectPort = 21118;
constexpr int kApiPort = 21149;
const char* const kToken = "benchAppRenderToken0123456789abc";
const char* const kPassword = "bench-parola-2";

double cpuSeconds() {
  QFile f(QStringLiteral("/proc/self/stat"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QByteArray s = f.readAll();
  const QList<QByteArray> fields = s.mid(s.lastIndexOf(") ") + 2).split(' ');
  return (fields.value(11).toDouble() + fields.value(12).toDouble()) / 100.0;  // utime + stime, 10 ms ticks
}

double realtimeMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double steadyMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool spinUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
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
  QString hostBin, markerBin, codec = QStringLiteral("auto");
  int seconds = 15, width = 1600, height = 900;
  for (int i = 1; i + 1 < argc; i += 2) {
    const QString a = QString::fromLocal8Bit(argv[i]);
    const QString v = QString::fromLocal8Bit(argv[i + 1]);
    if (a == QLatin1String("--host")) hostBin = v;
    else if (a == QLatin1String("--marker")) markerBin = v;
    else if (a == QLatin1String("--seconds")) seconds = v.toInt();
    else if (a == QLatin1String("--width")) width = v.toInt();
    else if (a == QLatin1String("--height")) height = v.toInt();
    else if (a == QLatin1String("--codec")) codec = v;  // the agent's setting: "h264" forces x264
  }
  if (hostBin.isEmpty() || markerBin.isEmpty()) fail("usage: bench_app_render --host <zelk-host> --marker <marker>");
  // The screen draws offscreen; the agent and the marker use the X display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  applyTheme(app, buildTheme(Brightness::dark));
  QTemporaryDir tmp;
  const QString dir = tmp.path();
  testing::AgentHome agent(dir, "BENCH-PC");

  // The marker client first, then the agent.
  QProcess marker;
  marker.setProcessChannelMode(QProcess::SeparateChannels);
  marker.start(markerBin, {});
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
  if (!spinUntil([&] { return !markTimes.empty(); }, 10000)) fail("the marker client");

  const QString agentError = agent.setUp(hostBin, kDirectPort, kApiPort, QString::fromLatin1(kToken),
                                         QString::fromLatin1(kPassword), {{"fps", 60}, {"codec", codec}});
  if (!agentError.isEmpty()) fail(qPrintable(agentError));
  QProcess host;
  host.setProcessEnvironment(agent.env);
  host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  host.setStandardOutputFile(QProcess::nullDevice());
  host.start(hostBin, {});
  if (!host.waitForStarted()) fail("the agent");
  auto api = std::make_shared<HostApi>(kApiPort, QString::fromLatin1(kToken));
  bool up = false;
  spinUntil([&] {
    bool done = false;
    api->status([&](HostApi::Json r) {
      up = r.has_value();
      done = true;
    });
    spinUntil([&] { return done; }, 3000);
    return up;
  }, 15000);
  if (!up) fail("the agent's API");

  testing::TestContext appSide(dir + "/app");
  appSide.settings->setAudio(false);
  OpenSessions& open = appSide.sessions;
  AppContext& ctx = *appSide;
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

  // Decoded times, keyed by picture, from the decoding thread.
  std::mutex mu;
  std::map<const void*, double> decodedAt;
  QObject::connect(s->renderer(), &VideoRenderer::frameReady, s->renderer(), [&, r = s->renderer()](int, int) {
    const auto pic = r->picture();
    std::lock_guard lock(mu);
    decodedAt[pic.get()] = steadyMs();
    if (decodedAt.size() > 512) decodedAt.erase(decodedAt.begin());
  }, Qt::DirectConnection);

  bool measuring = false;
  int drawn = 0;
  std::vector<double> toPaint, glass;
  int lastSeq = -1;
  screen->onPictureDrawn = [&](const void* picture) {
    const double now = steadyMs();
    const double wall = realtimeMs();
    if (!measuring) return;
    ++drawn;
    {
      std::lock_guard lock(mu);
      auto it = decodedAt.find(picture);
      if (it != decodedAt.end()) toPaint.push_back(now - it->second);
    }
    const auto* p = static_cast<const zelk::rtc::Picture*>(picture);
    const int seq = where.read(*p);
    if (seq >= 0 && seq != lastSeq) {
      lastSeq = seq;
      auto m = markTimes.find(seq);
      if (m != markTimes.end() && wall >= m->second) glass.push_back(wall - m->second);
    }
  };

  if (!spinUntil([&] { return s->state() == SessionState::connected; }, 30000)) fail("connected");
  if (!spinUntil([&] { return s->renderer()->videoWidth() == 1920; }, 20000)) fail("1920-wide pictures");
  spinUntil([] { return false; }, 4500);  // the first key frames and the quality change are over

  const double cpu0 = cpuSeconds();
  QElapsedTimer window_;
  window_.start();
  measuring = true;
  spinUntil([] { return false; }, seconds * 1000);
  measuring = false;
  const double elapsed = window_.elapsed() / 1000.0;
  const double receivedFps = s->stats().fps;
  const double cpu = (cpuSeconds() - cpu0) / elapsed;

  std::printf("app_render 1920x1080 high, %s, drawn into %dx%d offscreen, %.1f s window\n",
              s->stats().diagnostics().toUtf8().constData(), width, height, elapsed);
  std::printf("  frames drawn/s %.1f (the stream brought %.1f/s)\n", drawn / elapsed, receivedFps);
  std::printf("  decoded -> painted ms p50 %.2f, p95 %.2f (%zu pictures)\n", percentile(toPaint, 0.5),
              percentile(toPaint, 0.95), toPaint.size());
  std::printf("  app CPU s/s %.2f (decoding included)\n", cpu);
  std::printf("  glass-to-glass ms (marker change -> painted) p50 %.1f, p95 %.1f (%zu markers)\n",
              percentile(glass, 0.5), percentile(glass, 0.95), glass.size());
  std::fflush(stdout);

  delete screen;
  spinUntil([] { return false; }, 500);
  host.kill();
  host.waitForFinished();
  marker.kill();
  marker.waitForFinished();
  return 0;
}
