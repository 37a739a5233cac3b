#include "core/host_controller.hpp"

#include "core/applog.hpp"
#include "core/test_mode.hpp"

namespace zelk::app {

QString phaseName(HostPhase p) {
  switch (p) {
    case HostPhase::unknown: return QStringLiteral("unknown");
    case HostPhase::starting: return QStringLiteral("starting");
    case HostPhase::running: return QStringLiteral("running");
    case HostPhase::stopped: return QStringLiteral("stopped");
    case HostPhase::foreign: return QStringLiteral("foreign");
    case HostPhase::failed: return QStringLiteral("failed");
  }
  return {};
}

namespace {

// The status through `api`, or none without one.
void statusOf(const std::shared_ptr<HostApi>& api, std::function<void(HostApi::Json)> done) {
  if (!api) {
    Clock::instance().after(0, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  api->status(std::move(done));
}

}  // namespace

HostController::HostController(bool poll, QObject* parent) : QObject(parent) {
  if (!poll) return;
  refresh();
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
  timer_->start(kPollMs);
}

HostController& HostController::instance() {
  static HostController* c = new HostController(!isTestMode());
  return *c;
}

bool HostController::online() const {
  return status && status->value(QStringLiteral("server_connected")).toBool();
}

bool HostController::serverSet() const {
  if (!status) return true;
  const QJsonValue url = status->value(QStringLiteral("server_url"));
  return url.isUndefined() || !url.toString().isEmpty();
}

QString HostController::tempPassword() const {
  return status ? status->value(QStringLiteral("temp_password")).toString() : QString();
}

std::optional<QString> HostController::id() const {
  const QJsonValue v = status ? status->value(QStringLiteral("id")) : QJsonValue();
  return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

// The folder rule of the app log itself, so the path shown is the file the log writes.
QString HostController::logPath() {
  return AppLog::localAppData().value_or(QString()) + QStringLiteral("/ZelkRemote/app.log");
}

void HostController::refresh(std::function<void()> done) {
  if (!done) done = [] {};
  if (busy) {
    Clock::instance().after(0, done);
    return;
  }
  auto withApi = [this, done](std::shared_ptr<HostApi> found) {
    statusOf(found, whileAlive([this, found, done](HostApi::Json s) {
      // A long operation that began meanwhile owns the state now.
      if (busy) return done();
      api = s ? found : nullptr;
      status = s;
      if (s) {
        phase = HostPhase::running;
      } else if (phase != HostPhase::failed || HostApi::lastProblem == HostProblem::foreignHost) {
        phase = HostApi::lastProblem == HostProblem::foreignHost ? HostPhase::foreign : HostPhase::stopped;
      }
      emit changed();
      done();
    }));
  };
  if (api) {
    withApi(api);
  } else {
    HostApi::discover(withApi);
  }
}

bool HostController::begin(const std::function<void(bool)>& done) {
  if (busy) {
    Clock::instance().after(0, [done] { done(false); });
    return false;
  }
  busy = true;
  phase = HostPhase::starting;
  emit changed();
  return true;
}

void HostController::finishWithStatus(const QString& line, std::function<void(bool)> done) {
  statusOf(api, whileAlive([this, line, done](HostApi::Json s) {
    status = s;
    phase = s ? HostPhase::running : HostPhase::failed;
    startFailure = s ? std::nullopt : std::optional<StartFailure>(diagnoseStartFailure());
    AppLog::i(line + QStringLiteral("HostPhase.") + phaseName(phase));
    // Log lines are Turkish, whatever language the user chose.
    if (startFailure) AppLog::i(QStringLiteral("panel: başlatılamadı: ") + startFailureText(S(QStringLiteral("tr")), *startFailure));
    busy = false;
    emit changed();
    done(s.has_value());
  }));
}

void HostController::start(std::function<void(bool)> done) {
  if (!done) done = [](bool) {};
  if (!begin(done)) return;
  auto afterWait = whileAlive([this, done](std::shared_ptr<HostApi> found) {
    if (found) {
      api = found;
      return finishWithStatus(QStringLiteral("panel: başlatma sonucu "), done);
    }
    if (HostApi::lastProblem == HostProblem::foreignHost || HostApi::hostProcessRunning()) {
      AppLog::i(QStringLiteral("panel: host yanıt vermiyor; yeniden başlatılıyor"));
      HostApi::restartLocalHost(whileAlive([this, done](std::shared_ptr<HostApi> again) {
        api = again;
        finishWithStatus(QStringLiteral("panel: başlatma sonucu "), done);
      }));
      return;
    }
    finishWithStatus(QStringLiteral("panel: başlatma sonucu "), done);
  });
  // The start counts only once an agent answers (or the service runs), within the same bounded wait.
  HostApi::startLocalHost(!HostApi::hostProcessRunning(), [afterWait](bool started) {
    AppLog::i(QStringLiteral("panel: hizmeti başlat (süreç açıldı: ") + (started ? QStringLiteral("true") : QStringLiteral("false")) + u')');
    if (started) {
      HostApi::waitReady(afterWait, kStartWaitMs);
    } else {
      afterWait(nullptr);
    }
  }, kStartWaitMs);
}

void HostController::restart(std::function<void(bool)> done) {
  if (!done) done = [](bool) {};
  if (!begin(done)) return;
  HostApi::restartLocalHost(whileAlive([this, done](std::shared_ptr<HostApi> found) {
    api = found;
    finishWithStatus(QStringLiteral("panel: yeniden başlatma sonucu "), done);
  }));
}

void HostController::waitForService(std::function<void(bool)> done) {
  if (!done) done = [](bool) {};
  if (!begin(done)) return;
  serviceStep(Clock::instance().nowMs() + kServiceWaitMs, done);
}

void HostController::serviceStep(qint64 deadline, std::function<void(bool)> done) {
  if (Clock::instance().nowMs() >= deadline) return endServiceWait(false, done);
  HostApi::discover(whileAlive([this, deadline, done](std::shared_ptr<HostApi> found) {
    statusOf(found, whileAlive([this, found, deadline, done](HostApi::Json s) {
      if (s && s->value(QStringLiteral("service_mode")).toBool()) {
        api = found;
        status = s;
        phase = HostPhase::running;
        return endServiceWait(true, done);
      }
      Clock::instance().after(1000, whileAlive([this, deadline, done] { serviceStep(deadline, done); }));
    }));
  }));
}

void HostController::endServiceWait(bool ok, std::function<void(bool)> done) {
  busy = false;
  if (phase == HostPhase::starting) phase = HostPhase::unknown;
  emit changed();
  if (!status || !status->value(QStringLiteral("service_mode")).toBool()) refresh();
  done(ok);
}

}  // namespace zelk::app
