#include "core/app_update.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>

#include "core/applog.hpp"
#include "core/desktop_shell.hpp"
#include "core/host_api.hpp"
#include "core/test_mode.hpp"

namespace zelk::app {
namespace {

bool hasError(const AppUpdater::Json& o) { return o && o->contains(QStringLiteral("error")) && !o->value(QStringLiteral("error")).isNull(); }

std::optional<QString> textOf(const QJsonObject& o, const QString& key) {
  const QJsonValue v = o.value(key);
  return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

QString orNull(const std::optional<QString>& s) { return s ? *s : QStringLiteral("null"); }

}  // namespace

AppUpdater::AppUpdater(QString host, QObject* parent) : QObject(parent), host_(std::move(host)) {}

AppUpdater& AppUpdater::instance() {
  static AppUpdater* u = new AppUpdater();
  return *u;
}

bool AppUpdater::supported() { return !isTestMode(); }

QString AppUpdater::_host() const {
  return host_.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/zelk-host") : host_;
}

void AppUpdater::setState(UpdateState s) {
  state_ = s;
  emit changed();
}

void AppUpdater::startAuto() {
  if (!supported()) return;
  QTimer::singleShot(kFirstCheckMs, this, [this] { check(true, true); });
  if (periodic_) return;
  periodic_ = new QTimer(this);
  connect(periodic_, &QTimer::timeout, this, [this] { check(true, true); });
  periodic_->start(kPeriodMs);
}

QStringList AppUpdater::splitLines(QString& rest, const QString& more, bool atEnd) {
  rest += more;
  QStringList lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < rest.size(); ++i) {
    const QChar c = rest[i];
    if (c != u'\n' && c != u'\r') continue;
    // A CR at the very end of what came so far may be the first half of a CRLF: wait for more.
    if (c == u'\r' && i + 1 == rest.size() && !atEnd) break;
    lines.append(rest.mid(start, i - start));
    if (c == u'\r' && i + 1 < rest.size() && rest[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  rest = rest.mid(start);
  if (atEnd && !rest.isEmpty()) {
    // Only a lone CR can be left unsplit here; whatever remains is the last line.
    if (rest.endsWith(u'\r')) rest.chop(1);
    lines.append(rest);
    rest.clear();
  }
  return lines;
}

void AppUpdater::_run(const QStringList& args, std::function<void(const QJsonObject&)> onLine,
                      std::function<void(Json)> done) {
  _run(args, std::move(onLine), std::move(done), [](const QString& line) { AppLog::i(line); });
}

void AppUpdater::_run(const QStringList& args, std::function<void(const QJsonObject&)> onLine,
                      std::function<void(Json)> done, std::function<void(const QString&)> log) {
  const QString program = _host();
  if (!QFileInfo(program).isExecutable()) {
    QTimer::singleShot(0, this, [done = std::move(done)] { done(QJsonObject{{QStringLiteral("installed"), false}}); });
    return;
  }
  struct Run {
    QString rest;
    QByteArray err;
    QByteArray pending;  // bytes of a UTF-8 sequence cut at a read boundary
    Json last;
  };
  auto run = std::make_shared<Run>();
  auto* p = new QProcess(this);
  auto take = [run, onLine](const QByteArray& bytes, bool atEnd) {
    run->pending += bytes;
    // Decode up to the last complete line end only, so no UTF-8 sequence is split.
    qsizetype cut = atEnd ? run->pending.size() : std::max(run->pending.lastIndexOf('\n'), run->pending.lastIndexOf('\r')) + 1;
    const QString text = QString::fromUtf8(run->pending.left(cut));
    run->pending.remove(0, cut);
    for (const QString& line : splitLines(run->rest, text, atEnd)) {
      const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
      if (!doc.isObject()) continue;
      if (onLine) onLine(doc.object());
      run->last = doc.object();
    }
  };
  connect(p, &QProcess::readyReadStandardOutput, this, [p, take] { take(p->readAllStandardOutput(), false); });
  connect(p, &QProcess::readyReadStandardError, this, [p, run] { run->err += p->readAllStandardError(); });
  auto finish = std::make_shared<std::function<void(int)>>();
  *finish = [p, run, take, args, done = std::move(done), log = std::move(log)](int code) {
    take(p->readAllStandardOutput(), true);
    run->err += p->readAllStandardError();
    if (code != 0 && (!run->last || !hasError(run->last))) {
      log(QStringLiteral("güncelleme komutu ") + args.value(0) + QStringLiteral(" çıkış kodu ") +
          QString::number(code) + QStringLiteral(": ") + QString::fromUtf8(run->err));
    }
    p->deleteLater();
    done(run->last);
  };
  connect(p, &QProcess::finished, this, [finish](int code, QProcess::ExitStatus status) {
    (*finish)(status == QProcess::NormalExit ? code : -1);
  });
  connect(p, &QProcess::errorOccurred, this, [p, run, finish](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;  // the others end in finished
    run->err += p->errorString().toUtf8();
    (*finish)(-1);
  });
  p->start(program, args);
}

void AppUpdater::check(bool download, bool silent, std::function<void()> done) {
  if (!done) done = [] {};
  if (!supported() || busy_ || state_ == UpdateState::ready) {
    QTimer::singleShot(0, this, done);
    return;
  }
  busy_ = true;
  if (!silent) setState(UpdateState::checking);
  // A silent check is the timer's: its failure is written once until it changes or a check gets through.
  auto log = [this, silent](const QString& topic) {
    return [this, silent, topic](const QString& line) {
      if (silent) {
        silentChecks_.note(topic, line);
      } else {
        AppLog::i(line);
      }
    };
  };
  auto checked = [this, download, silent, done, failed = log(QStringLiteral("check"))](Json r) {
    auto finish = [this, done] {
      busy_ = false;
      done();
    };
    if (!r || hasError(r)) {
      error_ = r ? textOf(*r, QStringLiteral("error")) : std::nullopt;
      failed(QStringLiteral("güncelleme denetimi başarısız: ") + orNull(error_));
      if (!silent) setState(UpdateState::error);
      return finish();
    }
    silentChecks_.settled(QStringLiteral("command"));
    silentChecks_.settled(QStringLiteral("check"));
    if (r->value(QStringLiteral("installed")) == QJsonValue(false)) {
      setState(UpdateState::unsupported);
      return finish();
    }
    version_ = textOf(*r, QStringLiteral("available"));
    const auto ready = textOf(*r, QStringLiteral("ready"));
    if (ready && (!version_ || *ready == *version_)) {
      version_ = ready;
      setState(UpdateState::ready);
      return finish();
    }
    if (!version_) {
      setState(UpdateState::upToDate);
      return finish();
    }
    setState(UpdateState::available);
    if (download) return _download(finish);
    finish();
  };
  _run({QStringLiteral("--app-update-check")}, {}, std::move(checked), log(QStringLiteral("command")));
}

void AppUpdater::download(std::function<void()> done) {
  if (!done) done = [] {};
  if (busy_) {
    QTimer::singleShot(0, this, done);
    return;
  }
  busy_ = true;
  _download([this, done] {
    busy_ = false;
    done();
  });
}

void AppUpdater::_download(std::function<void()> done) {
  progress_ = 0;
  setState(UpdateState::downloading);
  auto onLine = [this](const QJsonObject& o) {
    const QJsonValue v = o.value(QStringLiteral("progress"));
    if (v.isDouble() && v.toDouble() == static_cast<double>(v.toInteger())) {
      progress_ = static_cast<int>(v.toInteger());
      emit changed();
    }
  };
  _run({QStringLiteral("--app-update-download")}, onLine, [this, done](Json r) {
    const auto ready = r ? textOf(*r, QStringLiteral("ready")) : std::nullopt;
    if (ready) {
      version_ = ready;
      AppLog::i(QStringLiteral("güncelleme indirildi: ") + *version_);
      setState(UpdateState::ready);
    } else if (r && r->contains(QStringLiteral("available")) && r->value(QStringLiteral("available")).isNull()) {
      setState(UpdateState::upToDate);
    } else {
      error_ = r ? textOf(*r, QStringLiteral("error")) : std::nullopt;
      AppLog::i(QStringLiteral("güncelleme indirilemedi: ") + orNull(error_));
      setState(UpdateState::error);
    }
    done();
  });
}

void AppUpdater::apply(bool restart, std::function<void(bool)> done) {
  if (state_ != UpdateState::ready) {
    QTimer::singleShot(0, this, [done] { done(false); });
    return;
  }
  auto runApply = [this, restart, done] {
    QStringList args{QStringLiteral("--app-update-apply"), QStringLiteral("--wait-pid"),
                     QString::number(QCoreApplication::applicationPid())};
    if (!restart) args.append(QStringLiteral("--no-restart"));
    _run(args, {}, [this, done](Json r) {
      if (!r || r->value(QStringLiteral("ok")) != QJsonValue(true)) {
        error_ = r ? textOf(*r, QStringLiteral("error")) : std::nullopt;
        AppLog::i(QStringLiteral("güncelleme uygulanamadı: ") + orNull(error_));
        setState(UpdateState::error);
        return done(false);
      }
      done(true);
    });
  };
  // The service updates its own copy of the agent together with the app; whatever it answers, the app goes on.
  HostApi::discover([runApply](std::shared_ptr<HostApi> api) {
    if (!api) return runApply();
    api->requestServiceUpdate([api, runApply](HostApi::Json) { runApply(); });
  });
}

void restartForUpdate(AppUpdater& updater, DesktopShell& shell, std::function<void(bool)> done) {
  QPointer<DesktopShell> guard(&shell);
  updater.apply(true, [guard, done](bool ok) {
    if (ok && guard) guard->quit(false);
    if (done) done(ok);
  });
}

}  // namespace zelk::app
