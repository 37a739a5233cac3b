// A viewer on the command line over app/core, for the end-to-end tests and the receive benchmark.
//
//   zelk_cli_viewer (--direct HOST[:PORT] | --id ID --server URL) --password PW
//
// Commands, one JSON object per line on standard input ("cmd" names it): quality {q}, monitor {index},
// move {x,y}, click {x,y,b}, wheel {dx,dy}, key {hid,down}, combo {mods,hid}, text {s}, clip {s},
// file {path}, retry {password}, audio {on}, sample {points: [[x,y],...]} (the colours of the latest
// picture), stats, measure {seconds} (receive figures), close (then the process reports and ends).
// Events, one JSON object per line on standard output, "ev" names it: state (with the reason once the
// session has ended), video, monitors, frame (each new picture size), clipboard, file_sent, file_failed,
// file_done, sample, stats, measure, closed.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include "core/session.hpp"
#include "core/video.hpp"
#include "zelk/json.hpp"
#include "zelk/rtc/runtime.hpp"

using namespace zelk;
using namespace zelk::app;

namespace {

void emitEvent(const Json& ev) {
  std::string line = json::dump(ev);
  line += '\n';
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

int countThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The names of the process's threads, so a report of threads left behind says whose they are.
Json threadNames() {
  Json names = Json::array();
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      FILE* f = fopen((std::string("/proc/self/task/") + e->d_name + "/comm").c_str(), "r");
      char name[64] = {};
      if (f) {
        if (!fgets(name, sizeof name, f)) name[0] = 0;
        fclose(f);
      }
      std::string n(name);
      if (!n.empty() && n.back() == '\n') n.pop_back();
      names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

int countSockets() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[256];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string_view(target, len).rfind("socket:", 0) == 0) ++n;
    }
    closedir(d);
  }
  return n;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// BT.601 limited range, as the host's encoder writes.
Json rgbAt(const rtc::Picture& p, int x, int y) {
  x = std::clamp(x, 0, p.width - 1);
  y = std::clamp(y, 0, p.height - 1);
  const int cw = (p.width + 1) / 2;
  const double Y = p.y[static_cast<std::size_t>(y) * p.width + x] - 16;
  const double U = p.u[static_cast<std::size_t>(y / 2) * cw + x / 2] - 128;
  const double V = p.v[static_cast<std::size_t>(y / 2) * cw + x / 2] - 128;
  auto c = [](double v) { return std::clamp(static_cast<int>(std::lround(v)), 0, 255); };
  return Json::array({c(1.164 * Y + 1.596 * V), c(1.164 * Y - 0.392 * U - 0.813 * V), c(1.164 * Y + 2.017 * U)});
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QString direct, id, server, password;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const QString v = QString::fromUtf8(argv[i + 1]);
    if (a == "--direct") direct = v;
    else if (a == "--id") id = v;
    else if (a == "--server") server = v;
    else if (a == "--password") password = v;
  }
  auto target = Target::parse(direct.isEmpty() ? id : direct);
  if (!target) {
    std::cerr << "usage: zelk_cli_viewer (--direct HOST[:PORT] | --id ID --server URL) --password PW\n";
    return 2;
  }
  if (auto st = rtc::initialize(); !st) {
    std::cerr << st.error().chain() << "\n";
    return 1;
  }
  const int threadsBefore = countThreads();
  const Json threadNamesBefore = threadNames();
  // Threads that the media stack starts once per process and keeps (its clock) or ends by itself after
  // a while idle (GLib's shared pool): they are not a session's.
  auto sessionThreads = [] {
    int n = 0;
    for (const auto& name : threadNames()) {
      const std::string s = name.get<std::string>();
      if (s != "GstSystemClock" && s.rfind("pool-", 0) != 0) ++n;
    }
    return n;
  };
  const int socketsBefore = countSockets();

  auto* session = new RemoteSession(password, Quality::balanced, server, *target);
  // Started when the session starts: a state's "ms" is how long the session took to reach it, on this
  // process's clock, so that a test does not count the viewer's own start on a loaded machine.
  QElapsedTimer sinceStart;
  QString lastState;
  std::optional<QString> lastError;
  int lastVideoW = -1, lastVideoH = -1, lastMonitor = -1;
  qsizetype lastMonitors = -1;
  QObject::connect(session, &RemoteSession::changed, [&] {
    const QString state = toString(session->state());
    if (state != lastState || session->error() != lastError) {
      lastState = state;
      lastError = session->error();
      Json args = Json::object();
      for (auto it = session->errorArgs().begin(); it != session->errorArgs().end(); ++it)
        args[it.key().toStdString()] = it.value().toStdString();
      emitEvent({{"ev", "state"}, {"state", state.toStdString()},
                 {"error", session->error() ? Json(session->error()->toStdString()) : Json()}, {"args", args},
                 {"reason", session->endReason().isEmpty() ? Json() : Json(session->endReason().toStdString())},
                 {"host", session->hostName().toStdString()}, {"ms", sinceStart.elapsed()}});
    }
    if (session->monitors().size() != lastMonitors) {
      lastMonitors = session->monitors().size();
      Json list = Json::array();
      for (const auto& m : session->monitors())
        list.push_back({{"index", m.index}, {"width", m.width}, {"height", m.height}, {"primary", m.primary}});
      emitEvent({{"ev", "monitors"}, {"monitors", list}});
    }
    if (session->videoWidth() != lastVideoW || session->videoHeight() != lastVideoH || session->monitor() != lastMonitor) {
      lastVideoW = session->videoWidth();
      lastVideoH = session->videoHeight();
      lastMonitor = session->monitor();
      emitEvent({{"ev", "video"}, {"w", lastVideoW}, {"h", lastVideoH}, {"monitor", lastMonitor}});
    }
  });
  QObject::connect(session, &RemoteSession::events, [](const SessionEvent& e) {
    Json ev{{"ev", e.kind.toStdString()}};
    for (auto it = e.args.begin(); it != e.args.end(); ++it) ev[it.key().toStdString()] = it.value().toStdString();
    emitEvent(ev);
  });
  int frameW = 0, frameH = 0;
  std::uint64_t framesShown = 0;
  // The longest wait between two pictures since the last measure began, on this process's clock.
  QElapsedTimer sincePicture;
  qint64 longestFreezeMs = 0;
  QObject::connect(session->renderer(), &VideoRenderer::frameReady, &app, [&](int w, int h) {
    ++framesShown;
    if (sincePicture.isValid()) longestFreezeMs = std::max(longestFreezeMs, sincePicture.elapsed());
    sincePicture.start();
    if (w == frameW && h == frameH) return;
    frameW = w;
    frameH = h;
    emitEvent({{"ev", "frame"}, {"w", w}, {"h", h}, {"since_start_ms", sinceStart.elapsed()}});
  }, Qt::QueuedConnection);

  auto finish = [&] {
    session->dispose();
    delete session;
    session = nullptr;
    // The close completion comes once the stack's tasks have stopped; the threads that ran them go back
    // to the media stack's and GLib's pools under the task's name and end from there, and the decoding
    // thread is joined off this thread. On a loaded machine that takes its time: the report waits for
    // them, ending as soon as they are back.
    auto* wait = new QTimer(&app);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(wait, &QTimer::timeout, [&, wait, clock] {
      const int threads = countThreads(), sockets = countSockets();
      if ((sessionThreads() <= threadsBefore && sockets <= socketsBefore) || clock->elapsed() >= 30000) {
        wait->stop();
        emitEvent({{"ev", "closed"}, {"threads", threads}, {"threads_before", threadsBefore}, {"sockets", sockets},
                   {"sockets_before", socketsBefore}, {"thread_names", threadNames()},
                   {"thread_names_before", threadNamesBefore}});
        app.quit();
      }
    });
    wait->start(100);
  };

  auto handle = [&](const Json& c) {
    const std::string cmd = c.value("cmd", "");
    auto num = [&](const char* k, double d = 0) { return c.contains(k) && c[k].is_number() ? c[k].get<double>() : d; };
    if (!session) return;
    if (cmd == "quality") {
      session->setQuality(qualityFromName(QString::fromStdString(c.value("q", ""))).value_or(Quality::balanced));
    } else if (cmd == "monitor") {
      session->setMonitor(static_cast<int>(num("index")));
    } else if (cmd == "move") {
      session->mouseMove(num("x"), num("y"));
    } else if (cmd == "click") {
      session->click(static_cast<int>(num("b")), num("x"), num("y"));
    } else if (cmd == "wheel") {
      session->wheel(static_cast<int>(num("dx")), static_cast<int>(num("dy")));
    } else if (cmd == "key") {
      session->key(static_cast<int>(num("hid")), c.value("down", false));
    } else if (cmd == "combo") {
      QList<int> mods;
      for (const auto& m : c.value("mods", Json::array())) mods.push_back(m.get<int>());
      session->combo(mods, static_cast<int>(num("hid")));
    } else if (cmd == "text") {
      session->text(QString::fromStdString(c.value("s", "")));
    } else if (cmd == "clip") {
      session->sendClipboard(QString::fromStdString(c.value("s", "")));
    } else if (cmd == "audio") {
      session->setAudio(c.value("on", true));
    } else if (cmd == "retry") {
      session->retryAuth(QString::fromStdString(c.value("password", "")));
    } else if (cmd == "file") {
      const QString path = QString::fromStdString(c.value("path", ""));
      auto file = std::make_shared<QFile>(path);
      if (!file->open(QIODevice::ReadOnly)) {
        emitEvent({{"ev", "file_done"}, {"ok", false}});
        return;
      }
      // Blocks of an odd size, so the pieces must be cut again.
      session->sendFile(QFileInfo(path).fileName(), file->size(),
                        [file]() -> std::optional<QByteArray> {
                          QByteArray b = file->read(50000);
                          if (b.isEmpty() && file->error() != QFileDevice::NoError) return std::nullopt;
                          return b;
                        },
                        {}, [](bool ok) { emitEvent({{"ev", "file_done"}, {"ok", ok}}); });
    } else if (cmd == "sample") {
      auto pic = session->renderer()->picture();
      Json out = Json::array();
      if (pic)
        for (const auto& p : c.value("points", Json::array())) out.push_back(rgbAt(*pic, p[0].get<int>(), p[1].get<int>()));
      emitEvent({{"ev", "sample"}, {"w", pic ? pic->width : 0}, {"h", pic ? pic->height : 0}, {"rgb", out}});
    } else if (cmd == "stats") {
      const auto& s = session->stats();
      emitEvent({{"ev", "stats"}, {"codec", s.codec.toStdString()}, {"decoder", s.decoder.toStdString()},
                 {"fps", s.fps}, {"kbps", s.kbps}, {"rtt_ms", s.rttMs}, {"frames_received", s.framesReceived},
                 {"frames_decoded", s.framesDecoded}, {"nacks", s.nackCount},
                 {"retransmitted", s.retransmittedPacketsReceived}, {"key_frame_requests", s.pliCount}, {"diagnostics", s.diagnostics().toStdString()}});
    } else if (cmd == "measure") {
      // Receive figures over a window: frames received and decoded per second, decode times, CPU.
      const double seconds = num("seconds", 10);
      session->takeDecodeTimes();
      const auto start = session->stats();
      const double cpu0 = cpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      const std::uint64_t shown0 = framesShown;
      longestFreezeMs = 0;
      QTimer::singleShot(static_cast<int>(seconds * 1000), &app, [&, start, cpu0, t0, shown0] {
        if (!session) return;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A freeze that lasts to the end of the window counts too.
        const qint64 freeze = std::max(longestFreezeMs, sincePicture.isValid() ? sincePicture.elapsed() : qint64(wall * 1000));
        auto times = session->takeDecodeTimes();
        std::sort(times.begin(), times.end());
        auto pct = [&](double p) {
          return times.empty() ? 0.0 : times[std::min(times.size() - 1, static_cast<std::size_t>(p * times.size()))] / 1000.0;
        };
        const auto& s = session->stats();
        emitEvent({{"ev", "measure"}, {"seconds", wall},
                   {"received_per_s", (s.framesReceived - start.framesReceived) / wall},
                   {"decoded_per_s", (s.framesDecoded - start.framesDecoded) / wall},
                   {"shown_per_s", (framesShown - shown0) / wall}, {"decode_ms_p50", pct(0.5)},
                   {"decode_ms_p95", pct(0.95)}, {"cpu_s_per_s", (cpuSeconds() - cpu0) / wall},
                   {"codec", s.codec.toStdString()}, {"decoder", s.decoder.toStdString()},
                   {"width", s.frameWidth}, {"height", s.frameHeight}, {"longest_freeze_ms", freeze},
                   {"nacks", s.nackCount}, {"retransmitted", s.retransmittedPacketsReceived},
                   {"key_frame_requests", s.pliCount}, {"packets_lost", s.packetsLost}});
      });
    } else if (cmd == "close") {
      session->close([&] { QTimer::singleShot(0, &app, finish); });
    }
  };

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      input.setEnabled(false);
      if (session) handle({{"cmd", "close"}});
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      auto c = json::parse_strict(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (c && c->is_object()) {
        try {
          handle(*c);
        } catch (const std::exception& e) {
          std::cerr << "bad command: " << e.what() << "\n";
        }
      }
    }
  });

  sinceStart.start();
  session->start();
  return app.exec();
}
