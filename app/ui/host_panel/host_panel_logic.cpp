#include "ui/host_panel/host_panel_logic.hpp"

#include <QRegularExpression>

#include "core/target.hpp"

namespace zelk::app {

QString appVersion() { return QStringLiteral("1.0.3"); }

namespace {

int wholeNumber(const QJsonObject& o, const char* key, int fallback) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isDouble() ? static_cast<int>(v.toDouble()) : fallback;
}

bool isTrue(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  return v.isBool() && v.toBool();
}

QString text(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1String(key));
  if (v.isString()) return v.toString();
  if (v.isDouble()) return QString::number(v.toDouble(), 'g', 15);
  return {};
}

QList<int> versionNumbers(const QString& v) {
  QList<int> out;
  for (const QString& piece : v.split(QRegularExpression(QStringLiteral("[^0-9]+")), Qt::SkipEmptyParts)) {
    // Absurdly long runs of digits do not make a version bigger than a number can hold.
    bool ok = false;
    const int n = piece.left(9).toInt(&ok);
    out.append(ok ? n : 0);
  }
  return out;
}

}  // namespace

HostView HostView::read(const QJsonObject& s) {
  HostView v;
  const QJsonValue id = s.value(QStringLiteral("id"));
  if (id.isString()) v.id = id.toString();
  v.tempPassword = s.value(QStringLiteral("temp_password")).toString();
  v.serverConnected = isTrue(s, "server_connected");
  v.hasPermanentPassword = isTrue(s, "has_permanent_password");
  v.requireConfirmation = isTrue(s, "require_confirmation");
  v.directEnabled = isTrue(s, "direct_enabled");
  v.directPort = text(s, "direct_port");
  v.serverUrl = s.value(QStringLiteral("server_url")).toString();
  v.maxWidth = wholeNumber(s, "max_width", 1920);
  v.fps = wholeNumber(s, "fps", 30);
  v.bitrate = wholeNumber(s, "bitrate_kbps", 4000);
  v.codec = s.value(QStringLiteral("codec")).toString() == QLatin1String("h264") ? QStringLiteral("h264")
                                                                                   : QStringLiteral("auto");
  v.serviceMode = isTrue(s, "service_mode");
  v.version = text(s, "version");
  v.host = text(s, "host");
  const QJsonValue session = s.value(QStringLiteral("session"));
  if (session.isObject()) {
    const QJsonObject o = session.toObject();
    v.session = Session{text(o, "remote"), text(o, "via")};
  }
  return v;
}

bool olderThanApp(const QString& hostVersion, const QString& appVersion) {
  const QList<int> host = versionNumbers(hostVersion);
  if (host.isEmpty()) return false;
  const QList<int> app = versionNumbers(appVersion);
  for (int i = 0; i < 3; ++i) {
    const int h = host.value(i, 0);
    const int a = app.value(i, 0);
    if (h != a) return h < a;
  }
  return false;
}

const QList<HostQualityPreset>& hostQualityPresets() {
  static const QList<HostQualityPreset> presets = {
      {"low", "q_low", 1280, 60, 2500},
      {"balanced", "q_balanced", 1920, 60, 5000},
      {"high", "q_high", 0, 60, 12000},
  };
  return presets;
}

QString hostQualityChoice(int maxWidth, int fps, int bitrate) {
  for (const HostQualityPreset& p : hostQualityPresets())
    if (p.maxWidth == maxWidth && p.fps == fps && p.bitrate == bitrate) return QLatin1String(p.name);
  return QStringLiteral("custom");
}

QList<QPair<QString, QString>> hostQualityChoices(const QString& current, const S& s) {
  QList<QPair<QString, QString>> out;
  for (const HostQualityPreset& p : hostQualityPresets()) out.append({QLatin1String(p.name), s.t(QLatin1String(p.labelKey))});
  if (current == QLatin1String("custom")) out.append({current, s.t(QStringLiteral("custom"))});
  return out;
}

std::optional<QJsonObject> hostQualityFields(const QString& choice) {
  for (const HostQualityPreset& p : hostQualityPresets()) {
    if (choice != QLatin1String(p.name)) continue;
    return QJsonObject{{QStringLiteral("max_width"), p.maxWidth},
                       {QStringLiteral("fps"), p.fps},
                       {QStringLiteral("bitrate_kbps"), p.bitrate}};
  }
  return std::nullopt;
}

QString hostQualitySubtitle(const S& s, int maxWidth, int fps, int bitrate) {
  const QString width = maxWidth != 0 ? QStringLiteral("≤ ") + QString::number(maxWidth) + QStringLiteral(" px")
                                      : s.t(QStringLiteral("native_res"));
  return width + QStringLiteral(" · ") + QString::number(fps) + QStringLiteral(" fps · ") + QString::number(bitrate) +
         QStringLiteral(" kbps");
}

std::optional<QString> checkServerAddress(const QString& text) {
  const QString t = text.trimmed();
  if (t.startsWith(QLatin1String("ws://")) || t.startsWith(QLatin1String("wss://"))) return t;
  return std::nullopt;
}

bool longEnoughPassword(const QString& password) { return password.toUcs4().size() >= 8; }

bool replyOk(const HostApi::Json& reply) {
  return reply && reply->value(QStringLiteral("ok")).toBool();
}

QString connectionLineKey(bool online, bool serverSet) {
  if (online) return QStringLiteral("status_ready");
  return serverSet ? QStringLiteral("server_offline") : QStringLiteral("server_not_set");
}

QString passwordReplyKey(const HostApi::Json& reply) {
  if (replyOk(reply)) return QStringLiteral("password_set");
  if (reply && reply->value(QStringLiteral("error")).toString() == QLatin1String("too_short"))
    return QStringLiteral("password_too_short");
  return QStringLiteral("err_generic");
}

QString serverHint(const S& s, const std::optional<QJsonObject>& status, const QStringList& addresses,
                   HintPlace place) {
  if (!status) return {};
  const HostView v = HostView::read(*status);
  if (v.serverConnected) return {};
  const QString setting = QStringLiteral("setting");
  const QString need =
      place == HintPlace::accessPage
          ? s.t(QStringLiteral("server_needed"), {{setting, s.t(QStringLiteral("server_address"))}})
          : s.t(QStringLiteral("server_needed_page"), {{QStringLiteral("page"), s.t(QStringLiteral("nav_remote_access"))},
                                                       {setting, s.t(QStringLiteral("server_address"))}});
  const QString port = v.directPort.isEmpty() ? QString::number(Target::kDefaultPort) : v.directPort;
  QString direct;
  if (!v.directEnabled) {
    direct = s.t(QStringLiteral("direct_without_server_off"), {{setting, s.t(QStringLiteral("direct_access"))}});
  } else if (addresses.isEmpty()) {
    direct = s.t(QStringLiteral("direct_without_server_port"), {{QStringLiteral("port"), port}});
  } else {
    const QString address = addresses.first() + u':' + port;
    // A word joiner after the scheme: a line broken there would leave "http://" alone at its end.
    const QString url = QStringLiteral("http://") + QChar(0x2060) + address + u'/';
    direct = s.t(QStringLiteral("direct_without_server"),
                 {{QStringLiteral("address"), address}, {QStringLiteral("url"), url}});
  }
  return need + u' ' + direct;
}

PanelLayout panelLayout(HostPhase phase, bool hasStatus) {
  switch (phase) {
    case HostPhase::running: return hasStatus ? PanelLayout::full : PanelLayout::accessOnly;
    case HostPhase::starting:
    case HostPhase::unknown: return PanelLayout::accessOnly;
    default: return PanelLayout::stopped;
  }
}

AccessBody accessBody(HostPhase phase) {
  switch (phase) {
    case HostPhase::running: return AccessBody::credentials;
    case HostPhase::starting:
    case HostPhase::unknown: return AccessBody::starting;
    default: return AccessBody::stopped;
  }
}

QString startFailedMessage(const S& s, const QString& logPath, const std::optional<StartFailure>& failure) {
  if (!failure) return s.t(QStringLiteral("host_start_failed"), {{QStringLiteral("path"), logPath}});
  return s.t(QStringLiteral("host_start_failed_cause"),
             {{QStringLiteral("reason"), startFailureText(s, *failure)}, {QStringLiteral("path"), logPath}});
}

StoppedView stoppedView(const S& s, HostPhase phase, const QString& logPath, const std::optional<StartFailure>& failure) {
  StoppedView v;
  const bool again = phase == HostPhase::foreign || phase == HostPhase::failed;
  v.buttonKey = again ? QStringLiteral("restart_host") : QStringLiteral("start_host");
  // A failed start is tried again as a start; only a foreign agent has to be killed first.
  v.restart = phase == HostPhase::foreign;
  if (phase == HostPhase::foreign) {
    v.message = s.t(QStringLiteral("host_foreign"));
  } else if (phase == HostPhase::failed) {
    v.message = startFailedMessage(s, logPath, failure);
    v.danger = true;
  } else {
    v.message = s.t(QStringLiteral("host_not_running_hint"));
  }
  return v;
}

ServiceRowView serviceRow(const S& s, bool serviceMode, const QString& version, bool installing) {
  ServiceRowView v;
  const bool outdated = serviceMode && olderThanApp(version);
  if (outdated) {
    v.subtitle = s.t(QStringLiteral("service_outdated"), {{QStringLiteral("v"), version}});
  } else if (serviceMode) {
    v.subtitle = s.t(QStringLiteral("service_running"));
    v.done = true;
    return v;
  } else {
    v.subtitle = s.t(QStringLiteral("run_as_service_hint"));
  }
  v.buttonId = outdated ? QStringLiteral("update_service") : QStringLiteral("install_service");
  v.buttonLabel = installing ? s.t(QStringLiteral("installing"))
                             : s.t(outdated ? QStringLiteral("service_update") : QStringLiteral("install"));
  v.buttonEnabled = !installing;
  return v;
}

ToastText installOutcome(bool installed, bool reported) {
  if (!installed) return {QStringLiteral("service_install_failed"), true};
  if (!reported) return {QStringLiteral("service_not_active"), true};
  return {QStringLiteral("service_install_started"), false};
}

}  // namespace zelk::app
