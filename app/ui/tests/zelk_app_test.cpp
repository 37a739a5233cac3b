#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QTemporaryDir>

#include "core/address_book.hpp"
#include "core/host_controller.hpp"
#include "core/open_sessions.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "ui/home_nav.hpp"
#include "ui/zelk_app.hpp"
#include "ui_test_support.hpp"

namespace zelk::app {
namespace {

void spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A stand-in screen that counts the language changes it is told about.
struct Screen : QLabel {
  explicit Screen(const QString& name) { setObjectName(name); }
  int languageChanges = 0;
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::LanguageChange) ++languageChanges;
    QLabel::changeEvent(e);
  }
};

class Root : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::uiApp();
    ASSERT_TRUE(dir_.isValid());
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
    qputenv("LOCALAPPDATA", dir_.path().toUtf8());
    qunsetenv("ZELK_TEST_MODE");
    settings_ = AppSettings::load();
    book_ = std::make_unique<AddressBook>(settings_->store(), secrets_);
    thumbs_ = ThumbStore::load(dir_.path() + "/thumbs");
    ctx_ = std::make_unique<AppContext>(AppContext{*settings_, *book_, *thumbs_, sessions_, hostCtl_, nav_});
  }
  void TearDown() override {
    S::setLanguage({});
    for (const char* v : {"XDG_CONFIG_HOME", "LOCALAPPDATA", "ZELK_TEST_MODE"}) qunsetenv(v);
  }

  ZelkAppParts parts() {
    ZelkAppParts p;
    p.welcome = [this](AppContext&, std::function<void()> done) {
      ++welcomes_;
      done_ = std::move(done);
      return new Screen("welcome");
    };
    p.shell = [this](AppContext&) {
      ++shells_;
      return new Screen("shell");
    };
    p.applyTheme = [this](const QString& choice) { themes_.append(choice); };
    p.offerAutostart = [this] { ++offers_; };
    return p;
  }

  QTemporaryDir dir_;
  std::unique_ptr<AppSettings> settings_;
  MemorySecretStore secrets_;
  std::unique_ptr<AddressBook> book_;
  std::unique_ptr<ThumbStore> thumbs_;
  OpenSessions sessions_;
  HostController hostCtl_{false};
  HomeNav nav_;
  std::unique_ptr<AppContext> ctx_;
  int welcomes_ = 0, shells_ = 0, offers_ = 0;
  QStringList themes_;
  std::function<void()> done_;
};

// First run: the welcome flow; finishing it stores the flag, turns the root to the app shell and asks
// about autostart a little later.
TEST_F(Root, WelcomeUntilOnboardedThenTheShell) {
  ZelkApp root(*ctx_, parts());
  EXPECT_EQ(root.windowTitle(), "zelk Remote");
  ASSERT_TRUE(root.showingWelcome());
  EXPECT_EQ(root.screen()->objectName(), "welcome");
  EXPECT_EQ(themes_, QStringList{"system"});
  QPointer<QWidget> welcome = root.screen();

  done_();
  EXPECT_TRUE(settings_->onboarded());
  spin(50);
  EXPECT_FALSE(root.showingWelcome());
  EXPECT_EQ(root.screen()->objectName(), "shell");
  EXPECT_TRUE(welcome.isNull()) << "the welcome flow is gone";
  EXPECT_EQ(offers_, 0) << "not at once";
  spin(ZelkApp::kAutostartDelayMs + 100);
  EXPECT_EQ(offers_, 1);
  EXPECT_EQ(welcomes_, 1);
  EXPECT_EQ(shells_, 1);
}

TEST_F(Root, TestModeAsksNoAutostartQuestion) {
  qputenv("ZELK_TEST_MODE", "1");
  ZelkApp root(*ctx_, parts());
  done_();
  spin(ZelkApp::kAutostartDelayMs + 100);
  EXPECT_FALSE(root.showingWelcome());
  EXPECT_EQ(offers_, 0);
}

// Theme and language rebuild the screen; other settings do not. With a session tab open the shell (and
// with it the sessions) stays, learns the new language, and is built again once the last tab closes.
TEST_F(Root, RebuildsOnLanguageThemeAndOnboarded) {
  settings_->setOnboarded(true);
  ZelkApp root(*ctx_, parts());
  ASSERT_EQ(shells_, 1);

  settings_->setQuality(Quality::high);
  settings_->setAudio(false);
  spin(20);
  EXPECT_EQ(shells_, 1);

  settings_->setTheme("dark");
  spin(20);
  EXPECT_EQ(shells_, 2);
  EXPECT_EQ(themes_.last(), "dark");

  settings_->setLanguage("de");
  settings_->setTheme("light");
  spin(20);
  EXPECT_EQ(shells_, 3) << "one rebuild for changes made together";
  EXPECT_EQ(S::of().language(), "de");
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen") << "Qt's own texts follow";

  sessions_.open(*Target::parse("123456789"));
  auto* shell = static_cast<Screen*>(root.screen());
  settings_->setLanguage("tr");
  spin(20);
  EXPECT_EQ(root.screen(), shell) << "kept while a session is open";
  EXPECT_GE(shell->languageChanges, 1);
  EXPECT_EQ(S::of().language(), "tr");
  EXPECT_EQ(shells_, 3);
  sessions_.close(sessions_.sessions().first().id);
  spin(20);
  EXPECT_EQ(shells_, 4);
  EXPECT_NE(root.screen(), shell);
}

TEST(RootLanguage, StoredElseSystemElseEnglish) {
  struct Case {
    std::optional<QString> stored;
    QString system;
    QString language;
  };
  const Case cases[] = {
      {std::nullopt, "tr_TR", "tr"}, {std::nullopt, "de_AT", "de"}, {std::nullopt, "en_GB", "en"},
      {std::nullopt, "fr_FR", "en"}, {std::nullopt, "C", "en"},     {std::nullopt, "", "en"},
      {"de", "fr_FR", "de"},         {"tr", "en_US", "tr"},         {"xx", "de_DE", "en"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZelkApp::languageFor(c.stored, c.system), c.language) << c.stored.value_or("-").toStdString() << ' '
                                                                     << c.system.toStdString();
}

}  // namespace
}  // namespace zelk::app
