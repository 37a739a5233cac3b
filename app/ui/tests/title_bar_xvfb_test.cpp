// The title bar against a real window manager (Xvfb with openbox): dragging the free area moves the
// window, the caption buttons and a double press change its state, and close hides it through the
// desktop shell. The pointer is driven with xdotool; the window is read back with xwininfo and xprop.
#include <gtest/gtest.h>

#include <cstdlib>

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

void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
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
// once that idea is the X server's.
bool settled(QWidget& win, WId id) {
  return waitFor([&] { return win.mapToGlobal(QPoint(0, 0)) == windowPos(id) && win.size() == windowSize(id); });
}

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
  pump(300);
  const WId id = win.winId();
  const QPoint before = windowPos(id);

  // Drag the free area by (120, 90).
  auto* free = bar->findChild<QWidget*>("title_drag");
  ASSERT_TRUE(free);
  const QPoint start = free->mapToGlobal(QPoint(free->width() / 2, 20));
  run("xdotool", {"mousemove", "--sync", QString::number(start.x()), QString::number(start.y()), "mousedown", "1",
                  "sleep", "0.2", "mousemove", "--sync", QString::number(start.x() + 10), QString::number(start.y() + 5),
                  "sleep", "0.2", "mousemove", "--sync", QString::number(start.x() + 120), QString::number(start.y() + 90),
                  "sleep", "0.3", "mouseup", "1"});
  ASSERT_TRUE(waitFor([&] { return windowPos(id) != before; })) << "the window did not move";
  // The move follows the pointer's steps: the last one may land after the first.
  QPoint after;
  waitFor([&] {
    after = windowPos(id);
    return std::abs(after.x() - before.x() - 120) <= 12 && std::abs(after.y() - before.y() - 90) <= 12;
  });
  EXPECT_NEAR(after.x() - before.x(), 120, 12);
  EXPECT_NEAR(after.y() - before.y(), 90, 12);
  EXPECT_FALSE(win.isMaximized());

  // Maximise and restore with the button; the tooltip follows.
  auto* maxButton = bar->findChild<QWidget*>("win_max");
  clickAt(maxButton->mapToGlobal(maxButton->rect().center()));
  ASSERT_TRUE(waitFor([&] { return netState(id).contains("_NET_WM_STATE_MAXIMIZED_HORZ"); }));
  EXPECT_TRUE(waitFor([&] { return bar->maximizedFlag(); }));
  EXPECT_EQ(maxButton->toolTip(), "Unmaximize");
  pump(300);
  ASSERT_TRUE(settled(win, id)) << "the app never learnt the maximised window's geometry";
  clickAt(maxButton->mapToGlobal(maxButton->rect().center()));
  ASSERT_TRUE(waitFor([&] { return !netState(id).contains("_NET_WM_STATE_MAXIMIZED_HORZ"); }));
  EXPECT_TRUE(waitFor([&] { return !bar->maximizedFlag(); }));
  EXPECT_EQ(maxButton->toolTip(), "Maximize");
  pump(300);
  ASSERT_TRUE(settled(win, id));

  // A double press on the free area maximises; another restores.
  const QPoint spot = free->mapToGlobal(QPoint(free->width() / 2, 20));
  clickAt(spot, 2);
  ASSERT_TRUE(waitFor([&] { return netState(id).contains("_NET_WM_STATE_MAXIMIZED_HORZ"); }));
  pump(300);
  ASSERT_TRUE(settled(win, id)) << "the app never learnt the maximised window's geometry";
  clickAt(free->mapToGlobal(QPoint(free->width() / 2, 20)), 2);
  ASSERT_TRUE(waitFor([&] { return !netState(id).contains("_NET_WM_STATE_MAXIMIZED_HORZ"); }));
  pump(300);
  ASSERT_TRUE(settled(win, id));

  // Minimise: the manager iconifies the window.
  auto* minButton = bar->findChild<QWidget*>("win_min");
  clickAt(minButton->mapToGlobal(minButton->rect().center()));
  EXPECT_TRUE(waitFor([&] { return netState(id).contains("Iconic"); })) << netState(id).toStdString();
  win.showNormal();
  win.raise();
  win.activateWindow();
  ASSERT_TRUE(waitFor([&] { return !netState(id).contains("Iconic"); }));
  pump(300);

  // Close: the request goes to the desktop shell, which hides the window; the app keeps running.
  auto* closeButton = bar->findChild<QWidget*>("win_close");
  clickAt(closeButton->mapToGlobal(closeButton->rect().center()));
  EXPECT_TRUE(waitFor([&] { return win.closeRequests == 1 && !win.isVisible(); }));
  EXPECT_TRUE(settings->trayHintShown());
}

}  // namespace
