#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/app_update.hpp"
#include "core/applog.hpp"
#include "core/desktop_shell.hpp"
#include "core/settings.hpp"
#include "core/host_api.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

using testing::app;
using testing::spinUntil;

TEST(UpdateLines, EveryLineEndAndCutsBetweenReads) {
  struct Case {
    const char* name;
    QStringList chunks;
    QStringList lines;
  };
  const Case cases[] = {
      {"LF", {"a\nb\n"}, {"a", "b"}},
      {"CRLF", {"a\r\nb\r\n"}, {"a", "b"}},
      {"CR", {"a\rb\r"}, {"a", "b"}},
      {"mixed, last line open", {"a\r\nb\rc\nd"}, {"a", "b", "c", "d"}},
      {"CRLF cut between reads", {"a\r", "\nb\n"}, {"a", "b"}},
      {"CR then a new line in the next read", {"a\r", "b\n"}, {"a", "b"}},
      {"CR at the very end", {"a\r"}, {"a"}},
      {"empty lines kept", {"\n\r\n"}, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString rest;
    QStringList got;
    for (const QString& chunk : c.chunks) got += AppUpdater::splitLines(rest, chunk, false);
    got += AppUpdater::splitLines(rest, {}, true);
    EXPECT_EQ(got, c.lines);
  }
}

// A stand-in for the agent: a script that prints the given standard output and error, exits with
// the given code, and notes its arguments.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(dir_.isValid());
    qputenv("LOCALAPPDATA", dir_.path().toUtf8());
    qputenv("APPDATA", dir_.path().toUtf8());  // no discovery file: apply asks no agent
    qunsetenv("ZELK_TEST_MODE");
    AppLog::resetForTests();
  }
  void TearDown() override {
    qunsetenv("LOCALAPPDATA");
    qunsetenv("APPDATA");
  }
  // `script` maps the first argument to the shell text run for it.
  QString host(const std::map<QString, QByteArray>& script) {
    QByteArray text = "#!/bin/sh\necho \"$@\" >> '" + QFile::encodeName(args()) + "'\ncase \"$1\" in\n";
    for (const auto& [arg, body] : script) text += "  " + arg.toUtf8() + ") " + body + " ;;\n";
    text += "esac\n";
    const QString path = dir_.path() + "/zelk-host";
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
  }
  QString args() const { return dir_.path() + "/args"; }
  QStringList ran() const {
    QFile f(args());
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  QString log() const {
    QFile f(dir_.path() + "/ZelkRemote/app.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  static void wait(const std::function<void(std::function<void()>)>& step) {
    bool done = false;
    step([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
  }
  QTemporaryDir dir_;
};

TEST_F(Updater, CheckOutcomes) {
  struct Case {
    const char* name;
    QByteArray check;
    bool silent;
    UpdateState state;
    std::optional<QString> version;
    const char* logged;
  };
  const Case cases[] = {
      {"up to date", "echo '{\"installed\":true,\"available\":null,\"ready\":null}'", false, UpdateState::upToDate,
       std::nullopt, ""},
      {"not installed, silent", "echo '{\"installed\":false}'", true, UpdateState::unsupported, std::nullopt, ""},
      {"downloaded matches", "printf '{\"available\":\"1.0.4\",\"ready\":\"1.0.4\"}\\r\\n'", false,
       UpdateState::ready, "1.0.4", ""},
      {"ready with nothing newer", "printf '{\"available\":null,\"ready\":\"1.0.4\"}\\r'", false, UpdateState::ready,
       "1.0.4", ""},
      {"newer than downloaded", "echo '{\"available\":\"1.0.5\",\"ready\":\"1.0.4\"}'", false, UpdateState::available,
       "1.0.5", ""},
      {"last object wins", "echo '{\"available\":\"9\"}'; echo noise; echo '[1]'; echo '{\"available\":null}'", false,
       UpdateState::upToDate, std::nullopt, ""},
      {"exit 1, no JSON, visible", "echo kaputt >&2; exit 1", false, UpdateState::error, std::nullopt,
       "güncelleme komutu --app-update-check çıkış kodu 1: kaputt"},
      {"exit 0, no JSON line", "echo hello", false, UpdateState::error, std::nullopt,
       "güncelleme denetimi başarısız: null"},
      {"error reply", "echo '{\"error\":\"feed down\"}'; exit 3", false, UpdateState::error, std::nullopt,
       "güncelleme denetimi başarısız: feed down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppUpdater u(host({{"--app-update-check", c.check}}));
    // A silent check starts from some earlier state and never shows checking or error.
    QList<UpdateState> seen;
    QObject::connect(&u, &AppUpdater::changed, [&] { seen.append(u.state()); });
    wait([&](auto done) { u.check(false, c.silent, done); });
    EXPECT_EQ(u.state(), c.state);
    EXPECT_EQ(u.version(), c.version);
    EXPECT_FALSE(u.busy());
    if (!c.silent) {
      EXPECT_EQ(seen.value(0), UpdateState::checking);
    }
    if (*c.logged) {
      EXPECT_TRUE(log().contains(QString::fromUtf8(c.logged))) << log().toStdString();
    }
  }
}

TEST_F(Updater, SilentFailureStaysQuietAndVisibleShowsIt) {
  AppUpdater u(host({{"--app-update-check", "exit 2"}}));
  QSignalSpy changed(&u, &AppUpdater::changed);
  wait([&](auto done) { u.check(false, true, done); });
  EXPECT_EQ(u.state(), UpdateState::idle);
  EXPECT_EQ(changed.count(), 0);
}

// The timer's checks while the feed stays down: each failure line once, again only after it changed or
// a check got through; a check the user asked for says it every time.
TEST_F(Updater, ARepeatedSilentFailureIsLoggedOnce) {
  const QString command = "güncelleme komutu --app-update-check çıkış kodu 1: down";
  const QString failed = "güncelleme denetimi başarısız: ";
  AppUpdater u(host({{"--app-update-check", "echo down >&2; exit 1"}}));
  const auto checks = [&](int n, bool silent) {
    for (int i = 0; i < n; ++i) wait([&](auto done) { u.check(false, silent, done); });
  };
  checks(4, true);
  EXPECT_EQ(log().count(command), 1);
  EXPECT_EQ(log().count(failed + "null"), 1);
  host({{"--app-update-check", "echo '{\"error\":\"feed gone\"}'"}});
  checks(3, true);
  EXPECT_EQ(log().count(failed + "feed gone"), 1);
  EXPECT_EQ(log().count(command), 1);
  host({{"--app-update-check", "echo '{\"available\":null}'"}});
  checks(1, true);
  host({{"--app-update-check", "echo down >&2; exit 1"}});
  checks(2, true);
  EXPECT_EQ(log().count(command), 2);
  EXPECT_EQ(log().count(failed + "null"), 2);
  checks(2, false);
  EXPECT_EQ(log().count(command), 4);
  EXPECT_EQ(log().count(failed + "null"), 4);
}

TEST_F(Updater, MissingExecutableIsUnsupportedWithoutAProcess) {
  AppUpdater u(dir_.path() + "/nothing-here");
  wait([&](auto done) { u.check(true, true, done); });
  EXPECT_EQ(u.state(), UpdateState::unsupported);
}

TEST_F(Updater, SilentCheckDownloadsWithProgressThenApplyHandsOver) {
  AppUpdater u(host({{"--app-update-check", "echo '{\"available\":\"1.0.5\",\"ready\":\"1.0.4\"}'"},
                     {"--app-update-download",
                      "printf '{\"progress\":10}\\n{\"progress\":55}\\r\\n{\"progress\":100}\\r'; "
                      "echo '{\"ready\":\"1.0.5\"}'"},
                     {"--app-update-apply", "echo '{\"ok\":true}'"}}));
  QList<int> progress;
  QObject::connect(&u, &AppUpdater::changed, [&] {
    if (u.state() == UpdateState::downloading) progress.append(u.progress());
  });
  wait([&](auto done) { u.check(true, true, done); });
  EXPECT_EQ(u.state(), UpdateState::ready);
  EXPECT_EQ(u.version(), "1.0.5");
  EXPECT_EQ(progress, (QList<int>{0, 10, 55, 100}));
  EXPECT_TRUE(log().contains("güncelleme indirildi: 1.0.5"));

  // While ready nothing is checked again.
  wait([&](auto done) { u.check(true, true, done); });
  EXPECT_EQ(ran().count("--app-update-check"), 1);

  bool result = false;
  wait([&](auto done) {
    u.apply(false, [&, done](bool ok) {
      result = ok;
      done();
    });
  });
  EXPECT_TRUE(result);
  EXPECT_EQ(u.state(), UpdateState::ready);
  EXPECT_EQ(ran().last(), "--app-update-apply --wait-pid " + QString::number(QCoreApplication::applicationPid()) +
                              " --no-restart");
}

TEST_F(Updater, DownloadAndApplyFailures) {
  struct Case {
    const char* name;
    QByteArray download;
    UpdateState state;
    const char* logged;
  };
  const Case cases[] = {
      {"nothing to download", "echo '{\"available\":null}'", UpdateState::upToDate, ""},
      {"error line", "echo '{\"progress\":3}'; echo '{\"error\":\"disk full\"}'", UpdateState::error,
       "güncelleme indirilemedi: disk full"},
      {"only progress", "echo '{\"progress\":3}'", UpdateState::error, "güncelleme indirilemedi: null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppUpdater u(host({{"--app-update-download", c.download}}));
    wait([&](auto done) { u.download(done); });
    EXPECT_EQ(u.state(), c.state);
    EXPECT_FALSE(u.busy());
    if (*c.logged) {
      EXPECT_TRUE(log().contains(QString::fromUtf8(c.logged)));
    }
  }

  AppUpdater u(host({{"--app-update-check", "echo '{\"available\":null,\"ready\":\"2.0\"}'"},
                     {"--app-update-apply", "echo '{\"ok\":false,\"error\":\"locked\"}'"}}));
  bool result = true;
  wait([&](auto done) {
    u.apply(true, [&, done](bool ok) {
      result = ok;
      done();
    });
  });
  EXPECT_FALSE(result) << "not ready yet";
  EXPECT_TRUE(ran().filter("--app-update-apply").isEmpty());
  wait([&](auto done) { u.check(false, false, done); });
  ASSERT_EQ(u.state(), UpdateState::ready);
  wait([&](auto done) {
    u.apply(true, [&, done](bool ok) {
      result = ok;
      done();
    });
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(u.state(), UpdateState::error);
  EXPECT_EQ(u.error(), "locked");
  EXPECT_TRUE(log().contains("güncelleme uygulanamadı: locked"));
  EXPECT_FALSE(ran().last().endsWith("--no-restart"));
}

// The restart button: the update is applied once, with the restart, and only a taken-over update ends the app.
TEST_F(Updater, RestartForUpdateEndsTheAppOnlyWhenHandedOver) {
  struct Window : ShellWindow {
    QStringList calls;
    void showRestoreFocus() override { calls << "show"; }
    void hide() override { calls << "hide"; }
    void destroy() override { calls << "destroy"; }
  };
  qputenv("XDG_CONFIG_HOME", (dir_.path() + "/config").toUtf8());
  auto settings = AppSettings::load();
  for (const bool handedOver : {true, false}) {
    SCOPED_TRACE(handedOver);
    QFile::remove(args());
    AppUpdater u(host({{"--app-update-check", "echo '{\"available\":null,\"ready\":\"2.0\"}'"},
                       {"--app-update-apply", handedOver ? "echo '{\"ok\":true}'" : "echo '{\"error\":\"locked\"}'"}}));
    wait([&](auto done) { u.check(false, false, done); });
    ASSERT_EQ(u.state(), UpdateState::ready);
    DesktopShell shell(*settings, u);
    Window window;
    shell.init({}, nullptr, &window);
    std::optional<bool> ending;
    restartForUpdate(u, shell, [&](bool ok) { ending = ok; });
    ASSERT_TRUE(spinUntil([&] { return ending.has_value(); }));
    EXPECT_EQ(*ending, handedOver);
    EXPECT_EQ(window.calls, handedOver ? QStringList{"destroy"} : QStringList{});
    EXPECT_EQ(ran().filter("--app-update-apply"),
              QStringList{"--app-update-apply --wait-pid " + QString::number(QCoreApplication::applicationPid())});
    EXPECT_EQ(u.state(), handedOver ? UpdateState::ready : UpdateState::error);
  }
  qunsetenv("XDG_CONFIG_HOME");
}

TEST_F(Updater, TestModeChecksNothing) {
  qputenv("ZELK_TEST_MODE", "1");
  AppUpdater u(host({{"--app-update-check", "echo '{\"available\":\"3\"}'"}}));
  u.startAuto();
  wait([&](auto done) { u.check(true, false, done); });
  EXPECT_EQ(u.state(), UpdateState::idle);
  EXPECT_TRUE(ran().isEmpty());
  qunsetenv("ZELK_TEST_MODE");
}

}  // namespace
}  // namespace zelk::app
