#pragma once
// The remote access page: this computer's ID and one-time password, starting the local host agent, the
// permanent password, the host's settings, the service installation and the incoming session. Everything
// it shows comes from the host controller; every change goes to the agent's local API, then a refresh.
#include <QFrame>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "ui/shell/app_context.hpp"

class QLabel;
class QVBoxLayout;

namespace zelk::app {

class HostController;
class PageFrame;
class StatusDot;

// A small turning arc for work in progress.
class Spinner : public QWidget {
 public:
  explicit Spinner(int px = 16, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {px_, px_}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;

 private:
  int px_;
  int angle_ = 0;
};

// What shows when no agent answers, compact inside the access card or as a card of its own. `owner` is
// the view whose presence decides whether a late start result is still shown.
class HostStopped : public QWidget {
 public:
  HostStopped(HostController& ctl, bool compact, QWidget* owner, QWidget* parent = nullptr);

 private:
  void run();
  HostController& ctl_;
  QPointer<QWidget> owner_;
};

// The card that allows remote access: ID, one-time password and connection status. Reads the host
// controller itself, so the dashboard can show it as it is.
class AccessCard : public QFrame {
 public:
  // `onAccessPage`: the card stands on the remote-access page, above its server address row.
  explicit AccessCard(HostController& ctl, bool onAccessPage, QWidget* parent = nullptr);
  // Shows the controller's state again (also in a language chosen since).
  void refresh();

 private:
  enum class Body { none, credentials, starting, stopped };
  void buildBody(Body b);
  void newPassword();

  HostController& ctl_;
  bool onAccessPage_;
  QVBoxLayout* bodyBox_;
  QWidget* body_ = nullptr;
  Body kind_ = Body::none;
  QString language_;
  bool busy_ = false;
  int phase_ = -1;
  // the credentials' live parts
  QLabel* id_ = nullptr;
  QLabel* password_ = nullptr;
  QWidget* copyId_ = nullptr;
  QWidget* copyPassword_ = nullptr;
  StatusDot* dot_ = nullptr;
  QLabel* statusText_ = nullptr;
  QLabel* statusHint_ = nullptr;
};

class HostPanel : public QWidget {
 public:
  explicit HostPanel(AppContext& ctx, QWidget* parent = nullptr);

  // The page's operations, public for the screens' tests.
  // Sends a partial configuration, refreshes, and tells whether the agent took it.
  void set(const QJsonObject& fields, std::function<void(bool)> done = {});
  void editServer(const QString& current);
  void setPermanentPassword();
  void removePermanentPassword();
  void installService();
  void disconnectSession();

 private:
  void rebuild(bool force = false);
  QWidget* buildSettings();
  QString signature() const;

  AppContext& ctx_;
  HostController& ctl_;
  PageFrame* page_;
  QLabel* title_;
  AccessCard* access_;
  QWidget* rest_ = nullptr;
  QString shown_;
  bool installing_ = false;
};

}  // namespace zelk::app
