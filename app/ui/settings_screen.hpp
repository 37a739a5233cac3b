#pragma once
// The app's own settings: language, appearance, autostart, the session defaults, Wake-on-LAN preparation
// of this computer, the signalling server for the app's sessions, the version with updates, licences.
#include <QPointer>
#include <QWidget>
#include <optional>

#include "ui/app_context.hpp"

class QLineEdit;
class QLabel;

namespace zelk::app {

class AppUpdater;
class PageFrame;
class SettingRow;

// The update check's row, by the updater's state; rebuilds itself when the updater notifies.
class UpdateRow : public QWidget {
 public:
  explicit UpdateRow(AppUpdater& updater, QWidget* parent = nullptr);

 private:
  void rebuild();
  AppUpdater& updater_;
  QWidget* row_ = nullptr;
};

class SettingsScreen : public QWidget {
 public:
  // `updater`: none for the app's own.
  explicit SettingsScreen(AppContext& ctx, QWidget* parent = nullptr, AppUpdater* updater = nullptr);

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
