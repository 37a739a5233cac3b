#pragma once
// What the host panel shows and sends, apart from its widgets: the host's status document read with its
// defaults, the quality presets, the version check, the dialogs' input rules and the messages that
// follow the host's answers.
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/strings.hpp"

namespace zelk::app {

// The app's own version, which the host panel compares the service with and the settings screen shows.
QString appVersion();

// The fields of the host's status document that the panel uses, with the values a missing field takes.
struct HostView {
  struct Session {
    QString remote;
    QString via;
  };
  std::optional<QString> id;
  QString tempPassword;
  bool serverConnected = false;
  bool hasPermanentPassword = false;
  bool requireConfirmation = false;
  bool directEnabled = false;
  QString directPort;
  QString serverUrl;
  int maxWidth = 1920;
  int fps = 30;
  int bitrate = 4000;
  QString codec = QStringLiteral("auto");  // "h264" or "auto": any other value shows the automatic choice
  bool serviceMode = false;
  QString version;
  QString host;
  std::optional<Session> session;

  static HostView read(const QJsonObject& status);
};

// True when `hostVersion` is older than the app's version, compared by its first three numbers.
bool olderThanApp(const QString& hostVersion, const QString& appVersion = zelk::app::appVersion());

struct HostQualityPreset {
  const char* name;
  const char* labelKey;
  int maxWidth;  // 0: full resolution
  int fps;
  int bitrate;  // kbit/s
};
const QList<HostQualityPreset>& hostQualityPresets();
// The preset whose triple matches exactly, in the order low, balanced, high; else "custom".
QString hostQualityChoice(int maxWidth, int fps, int bitrate);
// (value, label) pairs: the three presets, plus "custom" only while the current value is custom.
QList<QPair<QString, QString>> hostQualityChoices(const QString& current, const S& s);
// The configuration fields a choice sends; none for "custom" (or an unknown name): nothing is sent.
std::optional<QJsonObject> hostQualityFields(const QString& choice);
QString hostQualitySubtitle(const S& s, int maxWidth, int fps, int bitrate);

// The server address as it is stored: trimmed, and only with a WebSocket scheme as typed.
std::optional<QString> checkServerAddress(const QString& text);
// At least 8 characters, counted as the host counts them (code points, not UTF-16 units).
bool longEnoughPassword(const QString& password);

// The access card's connection line: ready, not connected to its server, or no server set at all.
QString connectionLineKey(bool online, bool serverSet);

// Whether the host answered the request with "ok": true.
bool replyOk(const HostApi::Json& reply);
// The message key after setting the permanent password: saved, too short (only when the host said so),
// or the generic error for every other outcome, a missing answer included.
QString passwordReplyKey(const HostApi::Json& reply);

// The hint under "Not connected to server": empty while the agent is connected to its signalling server
// or has not told its state yet. Otherwise what an ID needs and how to connect without one: to this
// computer's first address (`addresses`, as the system lists them) and the direct port, to its IP
// address when none is known, or, with direct access off, after turning it on. On the remote-access
// page the server address row stands below the hint; elsewhere (the dashboard) the hint names the page.
enum class HintPlace { accessPage, elsewhere };
QString serverHint(const S& s, const std::optional<QJsonObject>& status, const QStringList& addresses,
                   HintPlace place = HintPlace::accessPage);

// What the page holds for the controller's phase.
enum class PanelLayout { full, accessOnly, stopped };
PanelLayout panelLayout(HostPhase phase, bool hasStatus);
// The access card's body for the phase.
enum class AccessBody { credentials, starting, stopped };
AccessBody accessBody(HostPhase phase);

// The "not running" card: its message, whether it is an error, and its button.
struct StoppedView {
  QString message;
  bool danger = false;
  QString buttonKey;  // start_host or restart_host
  bool restart = false;  // the button runs a restart rather than a start
};
// `failure`: why the last start failed, named in the failed phase's message.
StoppedView stoppedView(const S& s, HostPhase phase, const QString& logPath,
                        const std::optional<StartFailure>& failure = std::nullopt);
// The message of a failed start: with its reason when one is known.
QString startFailedMessage(const S& s, const QString& logPath, const std::optional<StartFailure>& failure);

// The Windows service row.
struct ServiceRowView {
  QString subtitle;
  bool done = false;  // runs as a current service: a check mark, no button
  QString buttonId;   // "update_service" or "install_service"
  QString buttonLabel;
  bool buttonEnabled = true;
};
ServiceRowView serviceRow(const S& s, bool serviceMode, const QString& version, bool installing);

// The toast after an installation: installed and reporting, installed but silent, or not installed.
struct ToastText {
  QString key;
  bool error = false;
};
ToastText installOutcome(bool installed, bool reported);

}  // namespace zelk::app
