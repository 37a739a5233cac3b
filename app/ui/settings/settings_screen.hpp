#pragma once
// The app's own settings: language, appearance, autostart, the session defaults, Wake-on-LAN preparation
// of this computer, the signalling server for the app's sessions, the version with updates, licences.
#include <QPointer>
#include <functional>
#include <QWidget>
#include <optional>

#include "ui/shell/app_context.hpp"

class QLineEdit;
class QLabel;

namespace zelk::app {

class AppUpdater;
class PageFrame;
class SettingRow;

// The update check's row, by the updater's state; rebuilds itself when the updater notifies. Its
// restart button runs `restart` (the app's restartForUpdate, which also ends the app the right way).
class UpdateRow : public QWidget {
 public:
  explicit UpdateRow(AppUpdater& updater, std::function<void()> restart = {}, QWidget* parent = nullptr);

 private:
  void rebuild();
  AppUpdater& updater_;
  std::function<void()> restart_;
  QWidget* row_ = nullptr;
};

class SettingsScreen : public QWidget {
 public:
  // `updater`: none for the app's own. `restartForUpdate`: the update row's restart.
  explicit SettingsScreen(AppContext& ctx, QWidget* parent = nullptr, AppUpdater* updater = nullptr,
                          std::function<void()> restartForUpdate = {});

  void setAutostart(bool on);
  void checkWol();
  void enableWol();
  void saveServer();
  void openLicenses();

 private:
  void rebuild();
  QWidget* general();
  QWidget* remoteDesk();
  QWidget* wake();
  QWidget* connection();
  QWidget* about();

  AppContext& ctx_;
  AppUpdater& updater_;
  std::function<void()> restartForUpdate_;
  bool testMode_;
  PageFrame* page_;
  QWidget* body_ = nullptr;
  QString serverText_;
  QString serverError_;
  std::optional<bool> autostart_;
  std::optional<bool> wolReady_;
  bool wolBusy_ = false;
  QString wakeShown_;
};

}  // namespace zelk::app
