#include "core/settings.hpp"

#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

namespace zelk::app {

QString qualityName(Quality q) {
  switch (q) {
    case Quality::low: return QStringLiteral("low");
    case Quality::balanced: return QStringLiteral("balanced");
    case Quality::high: return QStringLiteral("high");
  }
  return {};
}

std::optional<Quality> qualityFromName(const QString& name) {
  for (Quality q : {Quality::low, Quality::balanced, Quality::high})
    if (qualityName(q) == name) return q;
  return std::nullopt;
}

QString mouseModeName(MouseMode m) {
  return m == MouseMode::direct ? QStringLiteral("direct") : QStringLiteral("touchpad");
}

std::optional<MouseMode> mouseModeFromName(const QString& name) {
  for (MouseMode m : {MouseMode::touchpad, MouseMode::direct})
    if (mouseModeName(m) == name) return m;
  return std::nullopt;
}

QualityParams QualityParams::params(Quality q) {
  switch (q) {
    case Quality::low: return {1280, 60, 2500};
    case Quality::balanced: return {1920, 60, 5000};
    case Quality::high: return {0, 60, 12000};
  }
  return {1920, 60, 5000};
}

QString AppSettings::defaultServerUrl() { return QStringLiteral(ZELK_APP_SERVER_URL); }

QString AppSettings::storePath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/ZelkRemote/app.ini");
}

std::unique_ptr<AppSettings> AppSettings::load() {
  auto store = std::make_unique<QSettings>(storePath(), QSettings::IniFormat);
  if (store->value("settings_version", 0).toInt() < 2) {
    if (store->contains("server_url") && isLegacyServerUrl(store->value("server_url").toString()))
      store->remove("server_url");
    store->setValue("settings_version", 2);
    store->sync();
  }
  return std::unique_ptr<AppSettings>(new AppSettings(std::move(store)));
}

bool AppSettings::isLegacyServerUrl(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return false;
  const QString host = url.host();  // QUrl gives the host in lower case
  if (host == QLatin1String(kFormerRelayHost)) return true;
  if (url.scheme() != QLatin1String("ws")) return false;
  if (host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) ||
      host.startsWith(QLatin1String("10.")) || host.startsWith(QLatin1String("192.168.")))
    return true;
  static const QRegularExpression private172(QStringLiteral("^172\\.([0-9]+)\\."));
  if (auto m = private172.match(host); m.hasMatch()) {
    bool ok = false;
    const int second = m.captured(1).toInt(&ok);
    return ok && second >= 16 && second <= 31;
  }
  return false;
}

AppSettings::AppSettings(std::unique_ptr<QSettings> store) : store_(std::move(store)) {}

void AppSettings::put(const char* key, const QVariant& value, bool notify) {
  store_->setValue(key, value);
  // The store's image is updated at once; the file follows, and its failure is not reported.
  store_->sync();
  if (notify) emit changed();
}

QString AppSettings::serverUrl() const {
  return store_->contains("server_url") ? store_->value("server_url").toString() : defaultServerUrl();
}
void AppSettings::setServerUrl(const QString& url) { put("server_url", url.trimmed(), true); }

std::optional<QString> AppSettings::language() const {
  if (!store_->contains("language")) return std::nullopt;
  return store_->value("language").toString();
}
void AppSettings::setLanguage(const QString& language) { put("language", language, true); }

QString AppSettings::theme() const { return store_->value("theme", QStringLiteral("system")).toString(); }
void AppSettings::setTheme(const QString& theme) { put("theme", theme, true); }

bool AppSettings::onboarded() const { return store_->value("onboarded", false).toBool(); }
void AppSettings::setOnboarded(bool) { put("onboarded", true, true); }

bool AppSettings::autostartAsked() const { return store_->value("autostart_asked", false).toBool(); }
void AppSettings::setAutostartAsked(bool) { put("autostart_asked", true, false); }

bool AppSettings::trayHintShown() const { return store_->value("tray_hint", false).toBool(); }
void AppSettings::setTrayHintShown(bool) { put("tray_hint", true, false); }

bool AppSettings::audio() const { return store_->value("audio", true).toBool(); }
void AppSettings::setAudio(bool on) { put("audio", on, true); }

Quality AppSettings::quality() const {
  return qualityFromName(store_->value("quality").toString()).value_or(Quality::balanced);
}
void AppSettings::setQuality(Quality q) { put("quality", qualityName(q), true); }

MouseMode AppSettings::mouseMode() const {
  return mouseModeFromName(store_->value("mouse_mode").toString()).value_or(MouseMode::touchpad);
}
void AppSettings::setMouseMode(MouseMode m) { put("mouse_mode", mouseModeName(m), true); }

}  // namespace zelk::app
