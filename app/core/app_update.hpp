#pragma once
// Keeps the installed app up to date through the host agent's application-update commands, which
// do the network work and print one-line JSON results.
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

#include "core/applog.hpp"

namespace zelk::app {

class DesktopShell;

enum class UpdateState { idle, checking, available, downloading, ready, upToDate, error, unsupported };

class AppUpdater : public QObject {
  Q_OBJECT
 public:
  using Json = std::optional<QJsonObject>;

  // `host` is the agent executable; empty: "zelk-host" beside the running program.
  explicit AppUpdater(QString host = {}, QObject* parent = nullptr);
  static AppUpdater& instance();

  static constexpr int kFirstCheckMs = 20000;
  static constexpr int kPeriodMs = 21600 * 1000;

  UpdateState state() const { return state_; }
  const std::optional<QString>& version() const { return version_; }
  int progress() const { return progress_; }
  const std::optional<QString>& error() const { return error_; }
  bool busy() const { return busy_; }
  static bool supported();

  void startAuto();
  // Each runs later on the event loop; `done` (when given) is called at its end.
  void check(bool download = false, bool silent = false, std::function<void()> done = {});
  void download(std::function<void()> done = {});
  void apply(bool restart, std::function<void(bool)> done);

  QString _host() const;
  // Runs the agent with `args`; gives the last JSON object its standard output printed, or none.
  void _run(const QStringList& args, std::function<void(const QJsonObject&)> onLine, std::function<void(Json)> done);

  // Splits output into lines ending in LF, CRLF or CR; `rest` keeps an unfinished line between calls.
  static QStringList splitLines(QString& rest, const QString& more, bool atEnd);

 signals:
  void changed();

 private:
  void setState(UpdateState s);
  void _download(std::function<void()> done);
  // `_run` writing its failure line through `log`.
  void _run(const QStringList& args, std::function<void(const QJsonObject&)> onLine, std::function<void(Json)> done,
            std::function<void(const QString&)> log);

  QString host_;
  UpdateState state_ = UpdateState::idle;
  std::optional<QString> version_;
  int progress_ = 0;
  std::optional<QString> error_;
  bool busy_ = false;
  QTimer* periodic_ = nullptr;
  // The silent checks' failures, which the timer repeats every few hours while the feed stays down.
  StateLog silentChecks_;
};

// The restart buttons' action: applies the ready update so that the app is started again and, once the
// update framework has taken over, ends the app without applying the update a second time. `done`
// (when given) gets whether the app is ending.
void restartForUpdate(AppUpdater& updater, DesktopShell& shell, std::function<void(bool)> done = {});

}  // namespace zelk::app
