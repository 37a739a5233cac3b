#pragma once
// What the desktop app's fuzz targets share: one QCoreApplication, the app's folders under a scratch
// folder, Qt's own messages dropped, and the session's private readers.
#include <chrono>
#include <fstream>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QtGlobal>

#include "core/session.hpp"
#include "fuzz_support.hpp"

namespace zelk::app {

// The session's readers of what its peers send, without a connection.
struct SessionProbe {
  static void control(RemoteSession& s, std::string_view text) { s._onControlText(std::string(text)); }
  static void clipboard(RemoteSession& s, std::string_view text) { s._onClipboardText(std::string(text)); }
  static void signal(RemoteSession& s, std::string_view text) { s._onWsMessage(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))); }
  // No WebRTC peer is made for a signalling message: the stack is not what these targets read.
  static void withoutPeer(RemoteSession& s) { s.tearingDown_ = true; }
  static void setConnected(RemoteSession& s) { s.state_ = SessionState::connected; }
};

}  // namespace zelk::app

namespace zelk::fuzz {

inline void app_init() {
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  const auto home = scratch_dir("app");
  for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
    qputenv(var, QByteArray::fromStdString((home / var).string()));
  qunsetenv("APPDATA");
  qunsetenv("LOCALAPPDATA");
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  (void)app;
}

// Whether a thread of this process has the name `name` (its /proc comm).
inline bool thread_named(const char* name) {
  for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream comm("/proc/self/task/" + task.toStdString() + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// Runs what the input queued (deleteLater, queued calls) before the next input. A password proof the
// input started is derived on a detached thread: it is waited for, so none outlives its input (or the
// process, whose exit would pull Qt away under it).
inline void app_drain() {
  while (thread_named("zelk-proof")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  QCoreApplication::sendPostedEvents(nullptr, 0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace zelk::fuzz
