// The title bar against a real window manager (Xvfb with openbox): dragging the free area moves the
// window, the caption buttons and a double press change its state, and close hides it through the
// desktop shell. The pointer is driven with xdotool; the window is read back with xwininfo and xprop.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>

#include <QAbstractNativeEventFilter>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QVBoxLayout>

#include "core/app_update.hpp"
#include "core/desktop_shell.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "ui/shell/title_bar.hpp"
#include "ui/tests/ui_test_support.hpp"

using namespace zelk::app;

namespace {

QString run(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  // The event loop keeps running meanwhile: the window answers the manager while the pointer moves.
  QElapsedTimer t;
  t.start();
  while (p.state() != QProcess::NotRunning && t.elapsed() < 15000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    p.waitForFinished(20);
  }
  return QString::fromUtf8(p.readAllStandardOutput());
}

// The window manager and the X server share the machine with the test: a loaded one answers late.
template <class F>
bool waitFor(F cond, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!cond() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return cond();
}

QPoint windowPos(WId id) {
  const QString out = run("xwininfo", {"-id", QString::number(id)});
  const auto x = QRegularExpression("Absolute upper-left X:\\s+(-?\\d+)").match(out);
  const auto y = QRegularExpression("Absolute upper-left Y:\\s+(-?\\d+)").match(out);
  return {x.captured(1).toInt(), y.captured(1).toInt()};
}

QSize windowSize(WId id) {
  const QString out = run("xwininfo", {"-id", QString::number(id)});
  const auto w = QRegularExpression("Width:\\s+(\\d+)").match(out);
  const auto h = QRegularExpression("Height:\\s+(\\d+)").match(out);
  return {w.captured(1).toInt(), h.captured(1).toInt()};
}

// The manager changes the window's state and its geometry in separate events, which a loaded machine may
// hand to the app far apart: a click placed from the app's idea of where a button is lands there only
// once that idea is the X server's, and the server's is the size the state has (the normal one or not).
bool settled(QWidget& win, WId id, QSize normal, bool maximized) {
  return waitFor([&] {
    const QSize size = windowSize(id);
    return (size != normal) == maximized && win.mapToGlobal(QPoint(0, 0)) == windowPos(id) && win.size() == size;
  });
}

// The window manager takes the pointer from the window for as long as it moves it, and gives it back at the
// end: the window hears both as crossings of their own kind. Every step of a drag waits for the one
// before it to be seen, so that none overtakes the app's press or the manager's start on a loaded machine.
class Crossings : public QAbstractNativeEventFilter {
 public:
  explicit Crossings(WId id) : id_(id) { QCoreApplication::instance()->installNativeEventFilter(this); }
  ~Crossings() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* e = static_cast<const xcb_generic_event_t*>(message);
    const int kind = e->response_type & 0x7f;
    if (kind != XCB_ENTER_NOTIFY && kind != XCB_LEAVE_NOTIFY) return false;
    const auto* c = static_cast<const xcb_enter_notify_event_t*>(message);  // a leave has the same layout
    if (c->event != id_) return false;
    if (kind == XCB_LEAVE_NOTIFY && c->mode == XCB_NOTIFY_MODE_GRAB) ++taken;
    if (kind == XCB_ENTER_NOTIFY && c->mode == XCB_NOTIFY_MODE_UNGRAB) ++givenBack;
    return false;
  }
  int taken = 0;
  int givenBack = 0;

 private:
  WId id_;
};

// Counts the presses an area receives, before the title bar's own handling of them.
struct Presses : QObject {
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonPress) ++count;
    return false;
  }
  int count = 0;
};

QString xdotool(std::initializer_list<QString> args) { return run("xdotool", QStringList(args)); }
QString num(int v) { return QString::number(v); }

QString netState(WId id) { return run("xprop", {"-id", QString::number(id), "_NET_WM_STATE", "WM_STATE"}); }

// The main window as the runner makes it: frameless, and a close request goes to the desktop shell.
class MainWindow : public QWidget, public ShellWindow {
 public:
  explicit MainWindow(DesktopShell& shell) : shell_(shell) { setWindowFlag(Qt::FramelessWindowHint); }
  void showRestoreFocus() override { show(); }
  void hide() override { QWidget::hide(); }
  void destroy() override {}
  int closeRequests = 0;

 protected:
  void closeEvent(QCloseEvent* e) override {
    ++closeRequests;
    e->ignore();
    shell_.onWindowClose();
  }

 private:
  DesktopShell& shell_;
};

// A notification area as a desktop with a panel has one (Xvfb has none), so the close hides the window.
struct PanelTray : Tray {
  bool available() override { return true; }
  void setToolTip(const QString&) override {}
  void setMenu(const QList<TrayItem>&) override {}
  void show() override {}
  void hide() override {}
};

void clickAt(const QPoint& global, int count = 1) {
  run("xdotool", {"mousemove", "--sync", QString::number(global.x()), QString::number(global.y()), "click",
                  "--repeat", QString::number(count), "--delay", "120", "1"});
}

TEST(TitleBarXvfb, DragMovesAndCaptionButtonsChangeTheWindow) {
  if (qgetenv("QT_QPA_PLATFORM") == "offscreen" || qEnvironmentVariableIsEmpty("DISPLAY"))
    GTEST_SKIP() << "needs an X server with a window manager";
  zelk::app::testing::uiApp();
  S::setLanguage("en");
  QTemporaryDir dir;
  qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
  auto settings = AppSettings::load();
  AppUpdater updater(dir.filePath("no-host"));
  DesktopShell shell(*settings, updater);
  MainWindow win(shell);
  PanelTray tray;
  shell.init({}, &tray, &win);
  auto* v = new QVBoxLayout(&win);
  v->setContentsMargins(0, 0, 0, 0);
  auto* bar = new TitleBar;
  v->addWidget(bar);
  v->addStretch(1);
  win.setGeometry(200, 150, 800, 500);
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
  const WId id = win.winId();
  const QSize normal = win.size();
  ASSERT_TRUE(settled(win, id, normal, false)) << "the app never learnt where the manager placed the window";
  const QPoint before = windowPos(id);

  // Drag the free area by (120, 90): the press, a first step that hands the move to the window manager,
  // and the rest of the way, each once the one before has been seen.
  auto* free = bar->findChild<QWidget*>("title_drag");
  ASSERT_TRUE(free);
  Crossings crossings(id);
  Presses presses;
  free->installEventFilter(&presses);
  const QPoint start = free->mapToGlobal(QPoint(free->width() / 2, 20));
  xdotool({"mousemove", "--sync", num(start.x()), num(start.y()), "mousedown", "1"});
  ASSERT_TRUE(waitFor([&] { return presses.count == 1; })) << "the title bar never saw the press";
  free->removeEventFilter(&presses);
  // Counted from here: a grab the press itself went through (a manager's click to focus) is over by now.
  const int taken = crossings.taken;
  const int givenBack = crossings.givenBack;
  xdotool({"mousemove", "--sync", num(start.x() + 10), num(start.y() + 5)});
  ASSERT_TRUE(waitFor([&] { return crossings.taken > taken; })) << "the window manager never started the move";
  xdotool({"mousemove", "--sync", num(start.x() + 120), num(start.y() + 90)});
  // The manager moves the window by the pointer's way from where the move started.
  QPoint after;
  waitFor([&] {
    after = windowPos(id);
    return std::abs(after.x() - before.x() - 120) <= 12 && std::abs(after.y() - before.y() - 90) <= 12;
  });
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(waitFor([&] { return crossings.givenBack > givenBack; })) << "the window manager never ended the move";
  ASSERT_NE(after, before) << "the window did not move";
  EXPECT_NEAR(after.x() - before.x(), 120, 12);
  EXPECT_NEAR(after.y() - before.y(), 90, 12);
  EXPECT_FALSE(win.isMaximized());

  // Maximise and restore with the button; the tooltip follows.
  auto* maxButton = bar->findChild<QWidget*>("win_max");
  clickAt(maxButton->mapToGlobal(maxButton->rect().center()));
  ASSERT_TRUE(waitFor([&] { return netState(id).contains("_NET_WM_STATE_MAXIMIZED_HORZ"); }));
  EXPECT_TRUE(waitFor([&] { return bar->maximizedFlag(); }));
  EXPECT_EQ(maxButton->toolTip(), "Unmaximize");
  ASSERT_TRUE(settled(win, id, normal, true)) << "the app never learnt the maximised window's geometry";
  clickAt(maxButton->mapToGlobal(maxButton->rect().center()));
  ASSERT_TRUE(waitFor([&] { return !netState(id).contains("_NET_WM_STATE_MAXIMIZED_HORZ"); }));
  EXPECT_TRUE(waitFor([&] { return !bar->maximizedFlag(); }));
  EXPECT_EQ(maxButton->toolTip(), "Maximize");
  ASSERT_TRUE(settled(win, id, normal, false));

  // A double press on the free area maximises; another restores.
  const QPoint spot = free->mapToGlobal(QPoint(free->width() / 2, 20));
  clickAt(spot, 2);
  ASSERT_TRUE(waitFor([&] { return netState(id).contains("_NET_WM_STATE_MAXIMIZED_HORZ"); }));
  ASSERT_TRUE(settled(win, id, normal, true)) << "the app never learnt the maximised window's geometry";
  clickAt(free->mapToGlobal(QPoint(free->width() / 2, 20)), 2);
  ASSERT_TRUE(waitFor([&] { return !netState(id).contains("_NET_WM_STATE_MAXIMIZED_HORZ"); }));
  ASSERT_TRUE(settled(win, id, normal, false));

  // Minimise: the manager iconifies the window.
  auto* minButton = bar->findChild<QWidget*>("win_min");
  clickAt(minButton->mapToGlobal(minButton->rect().center()));
  EXPECT_TRUE(waitFor([&] { return netState(id).contains("Iconic"); })) << netState(id).toStdString();
  win.showNormal();
  win.raise();
  win.activateWindow();
  ASSERT_TRUE(waitFor([&] { return !netState(id).contains("Iconic"); }));
  ASSERT_TRUE(settled(win, id, normal, false));

  // Close: the request goes to the desktop shell, which hides the window; the app keeps running.
  auto* closeButton = bar->findChild<QWidget*>("win_close");
  clickAt(closeButton->mapToGlobal(closeButton->rect().center()));
  EXPECT_TRUE(waitFor([&] { return win.closeRequests == 1 && !win.isVisible(); }));
  EXPECT_TRUE(settings->trayHintShown());
}

}  // namespace
