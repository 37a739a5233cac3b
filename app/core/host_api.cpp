#include "core/host_api.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QProcess>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "core/applog.hpp"
#include "core/local_http.hpp"
#include "zelk/wol_ready.hpp"
#include "zelk/folders.hpp"

namespace zelk::app {

HostProblem HostApi::lastProblem = HostProblem::none;
StartAttempt HostApi::lastStart;

namespace {

class SteadyClock : public Clock {
 public:
  SteadyClock() { t_.start(); }
  qint64 nowMs() override { return t_.elapsed(); }
  void after(int ms, std::function<void()> f) override { QTimer::singleShot(ms, std::move(f)); }

 private:
  QElapsedTimer t_;
};

std::unique_ptr<Clock>& clockSlot() {
  static std::unique_ptr<Clock> c = std::make_unique<SteadyClock>();
  return c;
}

std::unique_ptr<HostProcess>& processSlot() {
  static std::unique_ptr<HostProcess> p = std::make_unique<SystemHostProcess>();
  return p;
}

LocalRequest request(const QByteArray& method, const QString& token, const QString& path, QByteArray body = {}) {
  return LocalRequest{method, path.toUtf8(),
                      {{"x-zelk-token", token.toUtf8()}, {"content-type", "application/json"}},
                      std::move(body)};
}

// Logs why a request was held back: once until it changes, or until a request gets through, not on every
// poll. The token is never in the line.
void noteRefusal(int port, const LocalReply& r) {
  static QMutex mutex;
  static QString lastLogged;
  QMutexLocker lock(&mutex);
  const QString where = QStringLiteral("127.0.0.1:") + QString::number(port);
  if (!r.refusedOwner) {
    if (r.error.isEmpty()) lastLogged.clear();
    return;
  }
  QString line;
  switch (*r.refusedOwner) {
    case ApiPeer::trusted:  // a trusted end never holds a request back
      return;
    case ApiPeer::foreign:
      line = QStringLiteral("yerel API: ") + where + QStringLiteral(" başka bir kullanıcının (uid ") +
             QString::number(r.foreignUid) + QStringLiteral(") dinleyicisinde; istek ve jeton gönderilmedi");
      break;
    case ApiPeer::unknown:
      line = QStringLiteral("yerel API: soket tablosu okunamadı; ") + where + QStringLiteral(" adresine istek gönderilmedi");
      break;
    case ApiPeer::missing:
      line = QStringLiteral("yerel API: ") + where +
             QStringLiteral(" bağlantısının karşı ucu soket tablosunda bulunamadı; istek ve jeton gönderilmedi");
      break;
  }
  if (line != lastLogged) {
    lastLogged = line;
    AppLog::i(line);
  }
}

std::optional<QJsonObject> parseObject(const QByteArray& body, QString* error) {
  QJsonParseError e{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &e);
  if (e.error != QJsonParseError::NoError) {
    if (error) *error = e.errorString();
    return std::nullopt;
  }
  if (!doc.isObject()) {
    if (error) *error = QStringLiteral("JSON nesnesi değil");
    return std::nullopt;
  }
  return doc.object();
}

// The environment as Qt reads it, for the shared folder rules.
std::optional<std::string> qtEnvironment(const char* name) {
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qEnvironmentVariable(name).toStdString();
}

QString configFolder() {
  const QString appData = qEnvironmentVariable("APPDATA");
  if (!appData.isEmpty()) return appData + QStringLiteral("/ZelkRemote");
  // The user-mode agent's own rule, so the app reads the file that agent wrote.
  if (auto own = folders::user_config_dir(qtEnvironment)) return QString::fromStdString(*own);
  return QStringLiteral("/.config/ZelkRemote");
}

struct DiscoverState {
  QStringList paths;
  int next = 0;
  HostProblem outcome = HostProblem::notRunning;
  HostApi::Found done;
};

// The host controller polls discovery every 2 s and the waiting loops more often: what a discovery file
// gave is logged when it changes, not at every look, with the file's path as the topic.
StateLog& discoveryLog() {
  static StateLog log;
  return log;
}

void discoverStep(std::shared_ptr<DiscoverState> st) {
  while (st->next < st->paths.size()) {
    const QString path = st->paths[st->next++];
    QFile f(path);
    if (!f.exists()) {
      discoveryLog().settled(path);
      continue;
    }
    if (!f.open(QIODevice::ReadOnly)) {
      discoveryLog().note(path, QStringLiteral("discover: ") + path + QStringLiteral(" hata: ") + f.errorString());
      continue;
    }
    QString error;
    const auto found = HostApi::endpointFromFile(f.readAll(), &error);
    if (!found) {
      discoveryLog().note(path, QStringLiteral("discover: ") + path + QStringLiteral(" hata: ") + error);
      continue;
    }
    auto api = std::make_shared<HostApi>(found->port, found->token);
    api->status([st, api, path](HostApi::Json status) {
      if (status) {
        discoveryLog().settled(path);
        HostApi::lastProblem = HostProblem::none;
        st->done(api);
        return;
      }
      if (api->lastError() == QStringLiteral("HTTP 401")) st->outcome = HostProblem::foreignHost;
      discoveryLog().note(path, QStringLiteral("discover: ") + path + QStringLiteral(" okundu, port ") +
                                    QString::number(api->port()) + QStringLiteral(", durum yanıtı yok (") +
                                    api->lastError() + u')');
      discoverStep(st);
    });
    return;
  }
  HostApi::lastProblem = st->outcome;
  // Later, as every other outcome is, so a caller never sees its callback run inside its own call.
  QTimer::singleShot(0, [done = std::move(st->done)] { done(nullptr); });
}

void waitReadyStep(qint64 deadline, HostApi::Found done) {
  HostApi::discover([deadline, done = std::move(done)](std::shared_ptr<HostApi> api) mutable {
    if (api || Clock::instance().nowMs() > deadline) {
      done(std::move(api));
      return;
    }
    Clock::instance().after(500, [deadline, done = std::move(done)]() mutable { waitReadyStep(deadline, std::move(done)); });
  });
}

}  // namespace

Clock& Clock::instance() { return *clockSlot(); }
void Clock::setInstance(std::unique_ptr<Clock> c) { clockSlot() = c ? std::move(c) : std::make_unique<SteadyClock>(); }

HostProcess& HostProcess::instance() { return *processSlot(); }
void HostProcess::setInstance(std::unique_ptr<HostProcess> p) {
  processSlot() = p ? std::move(p) : std::make_unique<SystemHostProcess>();
}

void HostApi::status(JsonCallback done) {
  auto self = shared_from_this();
  localExchange(static_cast<quint16>(port_), request("GET", token_, QStringLiteral("/api/status")), kStatusTimeoutMs,
                [self, done = std::move(done)](const LocalReply& r) {
                  noteRefusal(self->port_, r);
                  if (!r.error.isEmpty()) {
                    self->lastError_ = r.error;
                    done(std::nullopt);
                  } else if (r.status != 200) {
                    self->lastError_ = QStringLiteral("HTTP ") + QString::number(r.status);
                    done(std::nullopt);
                  } else {
                    done(parseObject(r.body, &self->lastError_));
                  }
                });
}

void HostApi::_post(const QString& path, const QJsonObject& body, JsonCallback done) {
  auto self = shared_from_this();
  localExchange(static_cast<quint16>(port_),
                request("POST", token_, path, QJsonDocument(body).toJson(QJsonDocument::Compact)), kPostTimeoutMs,
                [self, done = std::move(done)](const LocalReply& r) {
                  noteRefusal(self->port_, r);
                  if (!r.error.isEmpty() || r.status != 200) return done(std::nullopt);
                  done(parseObject(r.body, nullptr));
                });
}

void HostApi::regenerateTempPassword(std::function<void(std::optional<QString>)> done) {
  _post(QStringLiteral("/api/temp-password"), {}, [done = std::move(done)](Json r) {
    const QJsonValue v = r ? r->value(QStringLiteral("temp_password")) : QJsonValue();
    done(v.isString() ? std::optional<QString>(v.toString()) : std::nullopt);
  });
}

void HostApi::setPassword(const std::optional<QString>& password, JsonCallback done) {
  QJsonObject body;
  body.insert(QStringLiteral("password"), password ? QJsonValue(*password) : QJsonValue(QJsonValue::Null));
  _post(QStringLiteral("/api/password"), body, std::move(done));
}

void HostApi::setConfig(const QJsonObject& fields, JsonCallback done) {
  _post(QStringLiteral("/api/config"), fields, std::move(done));
}

void HostApi::disconnect(JsonCallback done) { _post(QStringLiteral("/api/disconnect"), {}, std::move(done)); }

void HostApi::requestServiceUpdate(JsonCallback done) {
  _post(QStringLiteral("/api/update-check"), {}, std::move(done));
}

std::optional<HostApi::Endpoint> HostApi::endpointFromFile(const QByteArray& content, QString* error) {
  const auto obj = parseObject(content, error);
  if (!obj) return std::nullopt;
  // A number written as 21119.0 is still the port; anything out of range cannot be one.
  const double port = obj->value(QStringLiteral("api_port")).toDouble(HostApi::kDefaultPort);
  if (!(port >= 1 && port <= 65535)) {
    if (error) *error = QStringLiteral("api_port geçersiz");
    return std::nullopt;
  }
  return Endpoint{static_cast<int>(port), obj->value(QStringLiteral("api_token")).toString()};
}

QStringList HostApi::_configPaths() {
  const auto local = AppLog::localAppData();
  return {local ? *local + QStringLiteral("/ZelkRemote/panel.json") : QStringLiteral("ZelkRemote/panel.json"),
          configFolder() + QStringLiteral("/config.json")};
}

void HostApi::discover(Found done) {
  auto st = std::make_shared<DiscoverState>();
  st->paths = _configPaths();
  st->done = std::move(done);
  discoverStep(std::move(st));
}

QList<int> HostApi::discoveryPorts() {
  QList<int> ports;
  for (const QString& path : _configPaths()) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) continue;
    const auto found = endpointFromFile(f.readAll(), nullptr);
    if (found && !ports.contains(found->port)) ports.append(found->port);
  }
  return ports;
}

ApiListener HostApi::apiListener(int port) {
  return judgeListeners(loopbackListeners(static_cast<quint16>(port)), ::getuid());
}

QString HostApi::agentLogPath() { return configFolder() + QStringLiteral("/host.log"); }

void HostApi::startLocalHost(bool force, std::function<void(bool)> done, int waitMs) {
  HostProcess& p = HostProcess::instance();
  if (p.serviceRunning()) {
    lastStart = {StartAttempt::serviceRuns, {}};
    AppLog::i(QStringLiteral("hizmet çalışıyor; kullanıcı modu host başlatılmadı"));
    QTimer::singleShot(0, [done = std::move(done)] { done(true); });
    return;
  }
  const auto answered = [done](std::shared_ptr<HostApi> api) { done(api != nullptr); };
  if (!force && p.hostProcessRunning()) {
    lastStart = {StartAttempt::alreadyRunning, {}};
    AppLog::i(QStringLiteral("host zaten çalışıyor; yenisi başlatılmadı"));
    waitReady(answered, waitMs);
    return;
  }
  // A start is done only once the agent answers: a process that ends at once (its port taken, say) is
  // no start.
  const QString exe = p.hostExecutable();
  const bool started = !exe.isEmpty() && p.startDetached(exe);
  lastStart = {exe.isEmpty() ? StartAttempt::notFound : started ? StartAttempt::started : StartAttempt::notStarted, exe};
  if (!started) {
    QTimer::singleShot(0, [done = std::move(done)] { done(false); });
    return;
  }
  waitReady(answered, waitMs);
}

void HostApi::waitReady(Found done, int timeoutMs) {
  waitReadyStep(Clock::instance().nowMs() + timeoutMs, std::move(done));
}

void HostApi::restartLocalHost(Found done) {
  HostProcess& p = HostProcess::instance();
  if (p.serviceRunning()) {
    waitReady(std::move(done), 20000);
    return;
  }
  p.stopHosts([done = std::move(done)]() mutable {
    Clock::instance().after(800, [done = std::move(done)]() mutable {
      AppLog::i(QStringLiteral("host yeniden başlatılıyor"));
      startLocalHost(true, [done = std::move(done)](bool answered) mutable {
        if (!answered) return done(nullptr);
        waitReady(std::move(done));
      });
    });
  });
}

bool HostApi::_runElevated(const QString& option) {
  HostProcess& p = HostProcess::instance();
  const QString exe = p.hostExecutable();
  if (exe.isEmpty()) return false;
  const auto code = p.runElevated(exe, option);
  AppLog::i(QStringLiteral("yönetici işlemi ") + option + QStringLiteral(" çıkış kodu ") +
            (code ? QString::number(*code) : QStringLiteral("yok")));
  return code && *code == 0;
}

std::optional<QList<WakeCard>> readWakeCards(const QString& classNet) {
  const QDir dir(classNet);
  if (!dir.exists()) return std::nullopt;
  QList<WakeCard> cards;
  // The entries are links into the device tree, which Dirs lists while NoSymLinks is not set.
  for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    const QString base = dir.filePath(name);
    WakeCard c;
    c.name = name;
    const QString canonical = QFileInfo(base).canonicalFilePath();
    c.description = canonical.isEmpty() ? base : canonical;
    const QString driver = QFileInfo(base + QStringLiteral("/device/driver")).symLinkTarget();
    if (!driver.isEmpty()) c.description += QLatin1Char(' ') + QFileInfo(driver).fileName();
    c.physical = QFileInfo::exists(base + QStringLiteral("/device"));
    QFile wakeup(base + QStringLiteral("/device/power/wakeup"));
    if (wakeup.open(QIODevice::ReadOnly)) c.wakeupDisabled = wakeup.readAll().trimmed() == "disabled";
    cards.append(c);
  }
  return cards;
}

std::optional<bool> wolReadyFrom(const QList<WakeCard>& cards, const EthtoolReport& ethtool) {
  static const QStringList kExcluded = {QStringLiteral("ndis"), QStringLiteral("usb"), QStringLiteral("bluetooth"),
                                        QStringLiteral("virtual")};
  bool unknown = false;
  for (const WakeCard& c : cards) {
    if (!c.physical || c.wakeupDisabled) continue;
    const QString d = c.description.toLower();
    if (std::any_of(kExcluded.begin(), kExcluded.end(), [&](const QString& w) { return d.contains(w); })) continue;
    const auto report = ethtool(c.name);
    if (!report) {
      unknown = true;
      continue;
    }
    if (wol::parse_ethtool_wake_modes(report->toStdString()).magic_enabled) return true;
  }
  if (unknown) return std::nullopt;
  return false;
}

std::optional<bool> HostApi::wolReady() {
  const auto cards = readWakeCards();
  if (!cards) return std::nullopt;
  return wolReadyFrom(*cards, [](const QString& adapter) -> std::optional<QString> {
    QProcess p;
    p.start(QStringLiteral("/usr/sbin/ethtool"), {adapter});
    if (!p.waitForFinished(5000) || p.exitStatus() != QProcess::NormalExit) return std::nullopt;
    // ethtool ends non-zero when some unrelated setting cannot be read; its wake lines still count.
    return QString::fromLocal8Bit(p.readAllStandardOutput());
  });
}

void HostApi::wolReady(std::function<void(std::optional<bool>)> done) {
  // Lives on the calling thread, so the answer is delivered there.
  auto* receiver = new QObject;
  QThread* worker = QThread::create([receiver, done = std::move(done)] {
    const std::optional<bool> ready = wolReady();
    QMetaObject::invokeMethod(receiver, [receiver, done, ready] {
      receiver->deleteLater();
      done(ready);
    }, Qt::QueuedConnection);
  });
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

bool SystemHostProcess::serviceRunning() {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/systemctl"), {QStringLiteral("is-active"), QStringLiteral("ZelkRemote")});
  if (!p.waitForFinished(10000)) return false;
  // "active" and "activating" stand for the running and starting states; the exit code is not looked at.
  const QString out = QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
  return out == QStringLiteral("active") || out == QStringLiteral("activating");
}

bool SystemHostProcess::hostProcessRunning() {
  // Another user's listener beside it (an IPv6-only one, say) does not hide the agent: whom a request
  // reaches is checked on its own connection.
  const uid_t me = ::getuid();
  const QList<int> ports = HostApi::discoveryPorts();
  return std::any_of(ports.begin(), ports.end(), [me](int port) {
    const QList<TcpSocketRow> all = HostApi::apiListener(port).sockets;
    return std::any_of(all.begin(), all.end(), [me](const TcpSocketRow& l) { return l.uid == me || l.uid == 0; });
  });
}

void SystemHostProcess::stopHosts(std::function<void()> done) {
  QList<quint16> ports;
  for (int port : HostApi::discoveryPorts()) ports.append(static_cast<quint16>(port));
  stopListenerHolders(ports, std::move(done));
}

namespace {

// Through syscall(2): this C library's header declares the two without C linkage.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void signalPidfd(int fd, int sig) { ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); }

// The processes being stopped, each behind a pidfd, so that a pid given to another process meanwhile is
// never signalled.
struct Stopping {
  struct Target {
    pid_t pid;
    int fd;
    QSocketNotifier* notifier;
  };
  QList<Target> left;
  std::function<void()> done;
  bool finished = false;

  ~Stopping() {
    for (const Target& t : left) drop(t);
  }
  static void drop(const Target& t) {
    // Unregistered before its descriptor closes; deleted later, since it may be the sender of the signal
    // being handled.
    t.notifier->setEnabled(false);
    t.notifier->deleteLater();
    ::close(t.fd);
  }
  void ended(int fd) {
    for (qsizetype i = 0; i < left.size(); ++i) {
      if (left[i].fd != fd) continue;
      drop(left[i]);
      left.removeAt(i);
      break;
    }
    if (left.isEmpty()) finish();
  }
  void finish() {
    if (finished) return;
    finished = true;
    QTimer::singleShot(0, std::move(done));
  }
};

}  // namespace

void SystemHostProcess::stopListenerHolders(const QList<quint16>& ports, std::function<void()> done) {
  auto st = std::make_shared<Stopping>();
  st->done = std::move(done);
  const uid_t me = ::getuid();
  for (quint16 port : ports) {
    for (const TcpSocketRow& l : loopbackListeners(port).value_or(QList<TcpSocketRow>{})) {
      // Only this user's own listener: root's belongs to the service, which restarts its agent itself.
      if (l.uid != me) continue;
      for (pid_t pid : socketHolders(l.inode, me)) {
        if (pid == ::getpid() || std::any_of(st->left.begin(), st->left.end(), [&](auto& t) { return t.pid == pid; }))
          continue;
        const int fd = openPidfd(pid);
        if (fd < 0) continue;
        // The pid may have been given to another process since the listing: the one behind the pidfd must
        // still hold the listener.
        if (!holdsSocket(pid, l.inode)) {
          ::close(fd);
          continue;
        }
        // A pidfd turns readable when its process has ended.
        st->left.append({pid, fd, new QSocketNotifier(fd, QSocketNotifier::Read)});
      }
    }
  }
  if (st->left.isEmpty()) return st->finish();
  const std::weak_ptr<Stopping> weak = st;
  for (const Stopping::Target& t : st->left) {
    AppLog::i(QStringLiteral("host durduruluyor: süreç ") + QString::number(t.pid) + QStringLiteral(" (SIGTERM)"));
    QObject::connect(t.notifier, &QSocketNotifier::activated, t.notifier, [weak, fd = t.fd] {
      if (auto s = weak.lock()) s->ended(fd);
    });
    signalPidfd(t.fd, SIGTERM);
  }
  // The waits own the state: it ends with the last of them, whatever ended first.
  Clock::instance().after(kStopGraceMs, [st] {
    if (st->finished) return;
    for (const Stopping::Target& t : st->left) {
      AppLog::i(QStringLiteral("host süreci ") + QString::number(t.pid) + QStringLiteral(" SIGTERM ile kapanmadı; SIGKILL"));
      signalPidfd(t.fd, SIGKILL);
    }
    Clock::instance().after(kKillWaitMs, [st] { st->finish(); });
  });
}

QStringList SystemHostProcess::hostExecutablePlaces(const QString& programDir) {
  // The installed copy: $ProgramW6432, else $ProgramFiles, else /opt, then "zelk Remote", as the host installs it.
  QString base = qEnvironmentVariable("ProgramW6432");
  if (base.isEmpty()) base = qEnvironmentVariable("ProgramFiles");
  if (base.isEmpty()) base = QStringLiteral("/opt");
  const QString dir = programDir.isEmpty() ? QCoreApplication::applicationDirPath() : programDir;
  return {dir + QStringLiteral("/zelk-host"), base + QStringLiteral("/zelk Remote/zelk-host")};
}

QString SystemHostProcess::firstExecutable(const QStringList& places) {
  for (const QString& place : places) {
    const QFileInfo f(place);
    if (f.isFile() && f.isExecutable()) return place;
  }
  return {};
}

QString SystemHostProcess::hostExecutable() { return firstExecutable(hostExecutablePlaces()); }

bool SystemHostProcess::startDetached(const QString& program) {
  return QProcess::startDetached(program, {});
}

std::optional<int> SystemHostProcess::runElevated(const QString& program, const QString& option) {
  QProcess p;
  p.start(QStringLiteral("/usr/bin/pkexec"), {program, option});
  if (!p.waitForStarted(10000)) return std::nullopt;
  // The user answers the authentication prompt meanwhile: no limit.
  if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit) return std::nullopt;
  return p.exitCode();
}

}  // namespace zelk::app
