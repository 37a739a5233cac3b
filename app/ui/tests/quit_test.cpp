// The whole app in a real window under Xvfb with openbox, against the real agent in direct mode: the app
// ends while a session is connected, by each way a person ends it (the window's close on a desktop
// without a notification area, after the question; the tray menu's Quit; SIGTERM, as a logout or `kill`
// sends it), and the agent ends the session at once on the session's bye instead of waiting for its
// ping limit. The event loop is the library's own (`runApp`), so each round is one run of the app. The
// password is remembered on a desktop with no secure store, and the app says that it was not kept.
#include <signal.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "core/app_update.hpp"
#include "core/open_sessions.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "ui/session/session_screen.hpp"
#include "ui/shell/app_parts.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/desktop_shell_qt.hpp"
#include "ui/shell/zelk_app.hpp"
#include "ui/views/theme.hpp"
#include "whole_app.hpp"

namespace zelk::app {
namespace {

using testing::live;
using testing::whole::Globals;
using testing::whole::press;
using testing::whole::spinUntil;

constexpr int kDirectPort = 21138;
constexpr int kApiPort = 21139;
const char* const kToken = "quitTokenA1b2C3d4E5f6G7h8I9j0kLmNo";
const char* const kPassword = "cikis-sifresi-3";
// The agent's own limit for a silent viewer is 30 s; a session that ends well before it ended on the bye.
constexpr int kHostEndsWithinMs = 20000;

// A desktop with a notification area: the shell puts its menu here, and the test chooses from it as a
// person would from the tray icon's menu.
struct AreaTray : Tray {
  QList<TrayItem> menu;
  bool available() override { return true; }
  void setToolTip(const QString&) override {}
  void setMenu(const QList<TrayItem>& items) override { menu = items; }
  void show() override {}
  void hide() override {}
};

enum class Way { windowClose, trayQuit, sigterm };

TEST(AppQuit, EveryWayOfEndingTheAppEndsTheSessionOnTheAgentAtOnce) {
  ASSERT_TRUE(qEnvironmentVariableIsSet("DISPLAY")) << "needs with-xvfb";
  ASSERT_FALSE(qEnvironmentVariableIsSet("ZELK_TEST_MODE"));
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = testing::whole::setUpHome(tmp);
  QApplication& qapp = testing::uiApp();

  testing::whole::DirectAgent agent(dir, "QUIT-PC", dir + "/xdg/ZelkRemote");
  ASSERT_EQ(agent.start(kDirectPort, kApiPort, QLatin1String(kToken), QLatin1String(kPassword)), QString());
  auto hostLog = [&] {
    QFile f(agent.home.configDir + "/host.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };

  const std::pair<Way, const char*> ways[] = {
      {Way::windowClose, "the window's close"}, {Way::trayQuit, "the tray's Quit"}, {Way::sigterm, "SIGTERM"}};
  for (const auto& [way, name] : ways) {
    SCOPED_TRACE(name);
    // ---- the app as the runner's library makes it, connected to the agent ----
    Globals g;
    g.settings->setOnboarded(true);
    g.settings->setAutostartAsked(true);
    g.settings->setLanguage(QStringLiteral("en"));
    auto ui = std::make_unique<QtStartupUi>();
    DesktopShell shell(*g.settings, AppUpdater::instance());
    ui->shell = &shell;
    AreaTray area;
    // Openbox on Xvfb has no notification area: the window's close is the app's end there.
    shell.init({}, way == Way::trayQuit ? static_cast<Tray*>(&area) : ui->tray(), ui->window());
    shell.confirmQuit = [&](std::function<void(bool)> answer) {
      confirmEndSessions(ui->mainWindow(), g.sessions, *g.book, std::move(answer));
    };
    ZelkAppParts parts = appParts(AppUpdater::instance(), [&shell] { return &shell; });
    parts.applyTheme = [&qapp](const QString&) { applyTheme(qapp, buildTheme(Brightness::light)); };
    QWidget* window = ui->mainWindow();
    QPointer<ZelkApp> root = new ZelkApp(g.ctx, std::move(parts), window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(root);
    window->resize(1280, 720);
    shell.show();
    ASSERT_TRUE(spinUntil([&] { return window->isVisible() && live(window, QStringLiteral("partner_id")); }, 20000));
    QTest::keyClicks(live<QLineEdit>(window, QStringLiteral("partner_id")),
                     QStringLiteral("127.0.0.1:%1").arg(kDirectPort));
    ASSERT_TRUE(press(window, QStringLiteral("partner_connect")));
    ASSERT_TRUE(spinUntil([&] { return live(window, QStringLiteral("password")) != nullptr; }, 20000));
    QTest::keyClicks(live<QLineEdit>(window, QStringLiteral("password")), QString::fromLatin1(kPassword));
    // Remembered on a desktop without a secure store, as openbox on Xvfb is: the password is not kept.
    g.secrets.noStore = true;
    auto* remember = live<QCheckBox>(window, QStringLiteral("remember"));
    ASSERT_NE(remember, nullptr);
    QTest::mouseClick(remember, Qt::LeftButton, {}, QPoint(8, remember->height() / 2));
    ASSERT_TRUE(remember->isChecked());
    ASSERT_TRUE(press(window, QStringLiteral("pw_ok")));
    ASSERT_EQ(g.sessions.sessions().size(), 1);
    auto* appShell = live<AppShell>(window, QStringLiteral("app_shell"));
    ASSERT_NE(appShell, nullptr);
    auto* screen = qobject_cast<SessionScreen*>(appShell->sessionScreen(g.sessions.sessions().first().id));
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(spinUntil([&] { return screen->session()->state() == SessionState::connected; }, 90000))
        << int(screen->session()->state());
    ASSERT_TRUE(spinUntil([&] { return agent.inSession() == true; }, 30000));
    // The user learns at once that it was not kept, and why.
    EXPECT_TRUE(spinUntil([&] {
      auto* toast = live<QLabel>(window, QStringLiteral("toast_text"));
      return toast && toast->text() == S(QStringLiteral("en")).t(QStringLiteral("password_not_saved_no_store"));
    }, 20000)) << "no word that the password was not kept";
    EXPECT_FALSE(g.book->find(QStringLiteral("127.0.0.1:%1").arg(kDirectPort))->hasPassword);
    EXPECT_TRUE(g.secrets.secrets.empty());
    const int byes = hostLog().count(QStringLiteral("izleyici bye gönderdi"));
    const int ends = hostLog().count(QStringLiteral("oturum bitti"));

    // ---- the app ends ----
    switch (way) {
      case Way::windowClose:
        ASSERT_TRUE(press(window, QStringLiteral("win_close")));
        ASSERT_TRUE(spinUntil([&] { return live(window, QStringLiteral("confirm_ok")) != nullptr; }, 20000))
            << "the close did not ask about the connected session";
        QTimer::singleShot(0, [window] { testing::click(live(window, QStringLiteral("confirm_ok"))); });
        break;
      case Way::trayQuit:
        ASSERT_TRUE(shell.trayShown());
        ASSERT_TRUE(area.menu.contains(TrayItem{QStringLiteral("quit"), QStringLiteral("Quit")}));
        QTimer::singleShot(0, [&shell] { shell.onMenuItem(QStringLiteral("quit")); });
        break;
      case Way::sigterm:
        QTimer::singleShot(0, [] { ::kill(::getpid(), SIGTERM); });
        break;
    }
    // A loop that does not end fails the round instead of holding the test.
    QTimer stuck;
    stuck.setSingleShot(true);
    QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    stuck.start(60000);
    QElapsedTimer ending;
    ending.start();
    const QDateTime quitAt = QDateTime::currentDateTimeUtc();
    EXPECT_EQ(runApp(root), 0) << "the app did not end";
    const qint64 endedMs = ending.elapsed();
    EXPECT_EQ(root, nullptr);
    EXPECT_FALSE(window->isVisible());
    // The goodbye's wait is bounded; the margin is for a loaded machine's event loop.
    EXPECT_LT(endedMs, kEndSessionsLimit.count() + 5000);

    // ---- the agent ends the session on the bye, long before its 30 s ping limit ----
    // Read from its log without running the event loop: the app has ended, and what is left of it in this
    // process must not act any more, as it could not in a process that has exited.
    QElapsedTimer waited;
    waited.start();
    while (hostLog().count(QStringLiteral("oturum bitti")) <= ends && waited.elapsed() < kHostEndsWithinMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const QString log = hostLog();
    // When the agent logged a line, after the quit (its log's time stamps are UTC with microseconds).
    auto loggedAfterQuit = [&](const QString& what) -> long long {
      const qsizetype at = log.lastIndexOf(what);
      if (at < 0) return -1;
      const qsizetype start = log.lastIndexOf(u'\n', at) + 1;
      const QDateTime t = QDateTime::fromString(log.mid(start, 27), Qt::ISODateWithMs);
      return t.isValid() ? quitAt.msecsTo(t) : -1;
    };
    std::printf("quit round (%s): the app ended after %lld ms; the agent had the bye after %lld ms and ended the "
                "session after %lld ms (bye %s)\n",
                name, static_cast<long long>(endedMs), loggedAfterQuit(QStringLiteral("izleyici bye gönderdi")),
                loggedAfterQuit(QStringLiteral("oturum bitti")),
                log.count(QStringLiteral("izleyici bye gönderdi")) > byes ? "delivered" : "lost");
    std::fflush(stdout);
    EXPECT_GT(log.count(QStringLiteral("oturum bitti")), ends) << "the agent still holds the session";
    EXPECT_GT(log.count(QStringLiteral("izleyici bye gönderdi")), byes);
    EXPECT_FALSE(log.contains(QStringLiteral("ping gelmedi")));
    ui.reset();
  }
  EXPECT_TRUE(agent.process->running());
}

}  // namespace
}  // namespace zelk::app
