#pragma once
// The main window's content: the title bar with the session tab strip, the update banner, and the
// body that shows the home screen or the selected session's screen. Tab state lives in OpenSessions;
// the shell only draws it and turns clicks into its operations.
#include <map>

#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include "core/app_update.hpp"
#include "core/open_sessions.hpp"
#include "ui/shell/screen_factory.hpp"

class QStackedWidget;
class QHBoxLayout;
class QVBoxLayout;
class QLabel;
class QPushButton;

namespace zelk::app {

struct AppContext;
class AddressBook;
class TitleBar;
class IconView;
class HomeScreen;

// The label of a session tab: the saved name, else the reported host name, else the display form;
// " · " and the display form are added when another open tab bears the same name.
QString tabLabel(const OpenSession& session, const OpenSessions& sessions, AddressBook& book);

// The tab `by` steps from tab `at` among `count` (Home is 0, the sessions follow): round at the ends when
// `round` (as Ctrl+Tab goes), else held at the first or last (as the arrow keys go).
int stepTab(int count, int at, int by, bool round);

// Before the app ends with sessions connected (closing the window where there is no notification area):
// asks whether to quit and disconnect, naming every connected tab; answers true at once when none is.
void confirmEndSessions(QWidget* context, const OpenSessions& sessions, AddressBook& book,
                        std::function<void(bool)> answer);

// The row of tabs: home first, then one per open session; it scrolls sideways when the tabs do not
// fit, so many tabs never widen the window.
class TabStrip : public QScrollArea {
 public:
  TabStrip(AppContext& ctx, std::function<void(int tabId)> closeTab, QWidget* parent = nullptr);
  void rebuild();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {120, 34}; }

 protected:
  void wheelEvent(QWheelEvent* e) override;

 private:
  AppContext& ctx_;
  std::function<void(int)> closeTab_;
  QWidget* inner_;
  QHBoxLayout* row_;
};

// Shown only while a downloaded update waits and the user has not put that version off.
class UpdateBanner : public QWidget {
 public:
  UpdateBanner(AppUpdater* updater, std::function<void()> restart, QWidget* parent = nullptr);
  void rebuild();
  // Colours and texts again, for the theme and language now in effect.
  void restyle();

 private:
  QPointer<AppUpdater> updater_;
  std::function<void()> restart_;
  QString dismissed_;
  QLabel* text_;
  IconView* icon_;
  QPushButton* later_;
  QPushButton* restartButton_;
};

class AppShell : public QWidget {
 public:
  AppShell(AppContext& ctx, ScreenFactory factory, QWidget* parent = nullptr);
  ~AppShell() override;

  // Closes a tab; asks first when its session is connected.
  void closeTab(int tabId);
  QWidget* sessionScreen(int tabId) const;
  TitleBar* titleBar() const { return titleBar_; }
  TabStrip* tabStrip() const { return strip_; }
  HomeScreen* homeScreen() const { return home_; }
  // The connected count the keep-alive was last told about.
  int connectedSeen() const { return connectedSeen_; }
  // Follows a new theme or language without ending a session: the title bar, the banner and the tabs
  // take the new texts and colours, the home screen is made again, and each session screen is told.
  void refreshLooks();

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void onSessions();
  // Ctrl+Tab and its kin: shows the tab `by` steps on from the one shown, round at the ends.
  void stepTabs(int by);
  void syncScreens();
  // The keyboard that waited on the body while a tab closed: to the tab now shown, or Home's first control.
  void placeParkedKeyboard();
  void placeStrip();

  AppContext& ctx_;
  ScreenFactory factory_;
  TitleBar* titleBar_ = nullptr;
  UpdateBanner* banner_ = nullptr;
  TabStrip* strip_;
  QWidget* stripRow_ = nullptr;  // test mode: the strip's own row above the body
  QStackedWidget* body_;
  HomeScreen* home_;
  std::map<int, QPointer<QWidget>> screens_;
  int connectedSeen_ = 0;
};

}  // namespace zelk::app
