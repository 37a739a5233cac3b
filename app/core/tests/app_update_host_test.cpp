// The updater driving the real zelk-host's application-update commands against a local HTTPS feed.
#include <gtest/gtest.h>
#include <dirent.h>

#include <QTemporaryDir>

#include "app_update/tests/app_feed.hpp"
#include "core/app_update.hpp"
#include "core/applog.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {
namespace fs = std::filesystem;
using namespace app_feed;
using testing::app;
using testing::spinUntil;

// Ends the updater that an apply of this test started: it waits for this very process.
void stop_updaters_below(const fs::path& root) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string cmdline = read_file(e.path() / "cmdline");
    if (cmdline.find("--zelk-app-updater") == std::string::npos || cmdline.find(root.string()) == std::string::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(e.path().filename().string()));
    ::kill(pid, SIGKILL);
  }
}

class UpdaterWithHost : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(scratch_.isValid());
    ASSERT_GT(server_.port, 0);
    root_ = fs::path(scratch_.path().toStdString()) / "app";
    exe_ = make_installation(root_, "1.0.0");
    package_ = make_package(root_.parent_path(), "1.2.0", 2 * 1024 * 1024);
    Entry e;
    e.package = package_;
    publish(server_, signer_, "good", {e});
    e.label = "zelk-update-v1";  // signed for the service's manifest, not for a release
    publish(server_, signer_, "badsig", {e});
    qputenv("LOCALAPPDATA", scratch_.path().toUtf8());
    qputenv("APPDATA", scratch_.path().toUtf8());  // no discovery file: apply asks no agent
    qunsetenv("ZELK_TEST_MODE");
    qputenv("ZELK_TEST_UPDATE_KEY", QByteArray::fromStdString(signer_.public_b64()));
    qputenv("ZELK_TEST_UPDATE_CA_FILE", QByteArray::fromStdString(server_.ca_file));
    qputenv("ZELK_TEST_APP_UPDATE_EXE", QByteArray::fromStdString(exe_.string()));
    feed("good");
    AppLog::resetForTests();
  }
  void TearDown() override {
    stop_updaters_below(root_);
    for (const char* v : {"LOCALAPPDATA", "APPDATA", "ZELK_TEST_UPDATE_KEY", "ZELK_TEST_UPDATE_CA_FILE",
                          "ZELK_TEST_APP_UPDATE_EXE", "ZELK_UPDATE_FEED"})
      qunsetenv(v);
  }
  void feed(const std::string& kase) { qputenv("ZELK_UPDATE_FEED", QByteArray::fromStdString(server_.feed(kase))); }
  static void wait(const std::function<void(std::function<void()>)>& step) {
    bool done = false;
    step([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }, 60000));
  }
  bool apply(AppUpdater& u, bool restart) {
    bool result = false;
    wait([&](auto done) {
      u.apply(restart, [&, done](bool ok) {
        result = ok;
        done();
      });
    });
    return result;
  }

  QTemporaryDir scratch_;
  FeedServer server_;
  Signer signer_;
  fs::path root_, exe_;
  std::string package_;
};

TEST_F(UpdaterWithHost, ChecksDownloadsAndHandsOverToTheRealCommands) {
  AppUpdater u(ZELK_HOST_BIN);
  QList<int> progress;
  QObject::connect(&u, &AppUpdater::changed, [&] {
    if (u.state() == UpdateState::downloading && (progress.isEmpty() || progress.last() != u.progress()))
      progress.append(u.progress());
  });
  wait([&](auto done) { u.check(true, true, done); });
  ASSERT_EQ(u.state(), UpdateState::ready) << (u.error() ? u.error()->toStdString() : "");
  EXPECT_EQ(u.version(), "1.2.0");
  ASSERT_GE(progress.size(), 2);
  EXPECT_EQ(progress.first(), 0);
  EXPECT_EQ(progress.last(), 100);
  EXPECT_EQ(read_file(root_ / "packages" / "zelk-remote-1.2.0.tar.gz"), package_);

  // A later start of the app finds the download through the check alone.
  AppUpdater later(ZELK_HOST_BIN);
  wait([&](auto done) { later.check(false, false, done); });
  EXPECT_EQ(later.state(), UpdateState::ready);
  EXPECT_EQ(later.version(), "1.2.0");

  // The updater is started and waits for this process before it touches the installation.
  EXPECT_TRUE(apply(later, false));
  EXPECT_EQ(later.state(), UpdateState::ready);
  testing::spinFor(300);
  EXPECT_EQ(current_link(root_), "versions/1.0.0");
  stop_updaters_below(root_);

  // The package gone: the real command's refusal becomes the updater's error.
  fs::remove(root_ / "packages" / "zelk-remote-1.2.0.tar.gz");
  EXPECT_FALSE(apply(later, true));
  EXPECT_EQ(later.state(), UpdateState::error);
  EXPECT_EQ(later.error(), "indirilmiş güncelleme yok");
}

TEST_F(UpdaterWithHost, FailuresAndCopiesThatCannotUpdate) {
  feed("badsig");
  AppUpdater bad(ZELK_HOST_BIN);
  wait([&](auto done) { bad.check(false, false, done); });
  EXPECT_EQ(bad.state(), UpdateState::error);
  EXPECT_EQ(bad.error(), "güncelleme imzası geçersiz: Ed25519 doğrulaması başarısız");

  feed("good");
  write_file(root_.parent_path() / "loose" / "zelk-host", "");
  qputenv("ZELK_TEST_APP_UPDATE_EXE", QByteArray::fromStdString((root_.parent_path() / "loose" / "zelk-host").string()));
  AppUpdater loose(ZELK_HOST_BIN);
  wait([&](auto done) { loose.check(true, false, done); });
  EXPECT_EQ(loose.state(), UpdateState::unsupported);
}

}  // namespace
}  // namespace zelk::app
