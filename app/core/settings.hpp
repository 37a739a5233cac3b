#pragma once
// The desktop app's user preferences, in the per-user store (QSettings, INI form, at
// $XDG_CONFIG_HOME/ZelkRemote/app.ini or ~/.config/ZelkRemote/app.ini). Getters read the store every
// time: there is no second copy of the values. Setters that change what the user sees emit `changed`.
#include <memory>
#include <optional>

#include <QObject>
#include <QSettings>
#include <QString>

namespace zelk::app {

enum class Quality { low, balanced, high };
enum class MouseMode { touchpad, direct };

QString qualityName(Quality q);
std::optional<Quality> qualityFromName(const QString& name);
QString mouseModeName(MouseMode m);
std::optional<MouseMode> mouseModeFromName(const QString& name);

// What a viewer session sends in its "quality" message.
struct QualityParams {
  int maxWidth;  // 0: the monitor's own width
  int fps;
  int bitrate;  // kbit/s
  static QualityParams params(Quality q);
};

class AppSettings : public QObject {
  Q_OBJECT
 public:
  // The built-in signalling endpoint (a build-time setting).
  static QString defaultServerUrl();
  // The relay host of an earlier release; any stored address on it gives way to the default.
  static constexpr const char* kFormerRelayHost = "relay.zelk-remote.io";

  // The store's file: the per-user configuration folder + "ZelkRemote/app.ini".
  static QString storePath();
  // Opens the store, runs the one-time migration of a legacy server address, and wraps the store.
  static std::unique_ptr<AppSettings> load();
  static bool isLegacyServerUrl(const QString& url);

  QString serverUrl() const;
  void setServerUrl(const QString& url);
  std::optional<QString> language() const;
  void setLanguage(const QString& language);
  QString theme() const;
  void setTheme(const QString& theme);
  bool onboarded() const;
  void setOnboarded(bool);  // stores true: the app only ever marks the flow as finished
  bool autostartAsked() const;
  void setAutostartAsked(bool);
  bool trayHintShown() const;
  void setTrayHintShown(bool);
  bool audio() const;
  void setAudio(bool on);
  Quality quality() const;
  void setQuality(Quality q);
  MouseMode mouseMode() const;
  void setMouseMode(MouseMode m);

  QSettings& store() { return *store_; }

 signals:
  void changed();

 private:
  explicit AppSettings(std::unique_ptr<QSettings> store);
  void put(const char* key, const QVariant& value, bool notify);
  std::unique_ptr<QSettings> store_;
};

}  // namespace zelk::app
