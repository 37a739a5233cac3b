#include <gtest/gtest.h>

#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QTest>

#include "core/settings.hpp"
#include "core/strings.hpp"
#include "ui/settings/welcome_screen.hpp"
#include "ui/shell/zelk_app.hpp"
#include "ui_test_support.hpp"

namespace zelk::app {
namespace {

using testing::spin;
using testing::spinFor;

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
    qunsetenv("ZELK_TEST_MODE");
    t_ = std::make_unique<testing::TestContext>();
    ASSERT_TRUE(t_->dir.isValid());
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
    return p;
  }

  std::unique_ptr<testing::TestContext> t_;
  int welcomes_ = 0, shells_ = 0;
  QStringList themes_;
  std::function<void()> done_;
};

// First run: the welcome flow; finishing it stores the flag and turns the root to the app shell.
TEST_F(Root, WelcomeUntilOnboardedThenTheShell) {
  ZelkApp root(*t_->ctx, parts());
  EXPECT_EQ(root.windowTitle(), "zelk Remote");
  ASSERT_TRUE(root.showingWelcome());
  EXPECT_EQ(root.screen()->objectName(), "welcome");
  EXPECT_EQ(themes_, QStringList{"system"});
  QPointer<QWidget> welcome = root.screen();

  done_();
  EXPECT_TRUE(t_->settings->onboarded());
  // The root turns on a later pass of the loop, and the welcome flow goes in the one after.
  ASSERT_TRUE(spin([&] { return !root.showingWelcome() && welcome.isNull(); }));
  EXPECT_FALSE(root.showingWelcome());
  EXPECT_EQ(root.screen()->objectName(), "shell");
  EXPECT_TRUE(welcome.isNull()) << "the welcome flow is gone";
  EXPECT_EQ(welcomes_, 1);
  EXPECT_EQ(shells_, 1);
}

// Theme and language rebuild the screen; other settings do not. With a session tab open the shell (and
// with it the sessions) stays, learns the new language, and is built again once the last tab closes.
TEST_F(Root, RebuildsOnLanguageThemeAndOnboarded) {
  t_->settings->setOnboarded(true);
  ZelkApp root(*t_->ctx, parts());
  ASSERT_EQ(shells_, 1);

  t_->settings->setQuality(Quality::high);
  t_->settings->setAudio(false);
  spinFor(20);
  EXPECT_EQ(shells_, 1);

  // Each rebuild comes on a later pass of the loop: the test waits for it, then looks for more.
  t_->settings->setTheme("dark");
  ASSERT_TRUE(spin([&] { return shells_ >= 2; }));
  EXPECT_EQ(shells_, 2);
  EXPECT_EQ(themes_.last(), "dark");

  t_->settings->setLanguage("de");
  t_->settings->setTheme("light");
  ASSERT_TRUE(spin([&] { return shells_ >= 3; }));
  spinFor(20);
  EXPECT_EQ(shells_, 3) << "one rebuild for changes made together";
  EXPECT_EQ(S::of().language(), "de");
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen") << "Qt's own texts follow";

  t_->sessions.open(*Target::parse("123456789"));
  auto* shell = static_cast<Screen*>(root.screen());
  t_->settings->setLanguage("tr");
  ASSERT_TRUE(spin([&] { return shell->languageChanges >= 1 || root.screen() != shell; }));
  spinFor(20);
  EXPECT_EQ(root.screen(), shell) << "kept while a session is open";
  EXPECT_GE(shell->languageChanges, 1);
  EXPECT_EQ(S::of().language(), "tr");
  EXPECT_EQ(shells_, 3);
  t_->sessions.close(t_->sessions.sessions().first().id);
  ASSERT_TRUE(spin([&] { return shells_ >= 4; }));
  EXPECT_EQ(shells_, 4);
  EXPECT_NE(root.screen(), shell);
}

// The language and the theme are in effect before any other listener hears of the change (the settings
// page rebuilds itself on it). With a session tab open, a screen that can refresh itself is brought to
// them in place and not built again when the last tab closes.
TEST_F(Root, LooksComeFirstAndAKeptShellIsRefreshed) {
  t_->settings->setOnboarded(true);
  ZelkAppParts p = parts();
  int refreshed = 0;
  p.refresh = [&refreshed](QWidget*) { ++refreshed; };
  ZelkApp root(*t_->ctx, std::move(p));
  QStringList seen;
  QObject::connect(t_->settings.get(), &AppSettings::changed, &root,
                   [&] { seen << themes_.last() + "/" + S::of().language(); });
  t_->settings->setLanguage("de");
  ASSERT_FALSE(seen.isEmpty());
  EXPECT_EQ(seen.last(), "system/de");
  t_->settings->setTheme("dark");
  EXPECT_EQ(seen.last(), "dark/de");
  ASSERT_TRUE(spin([&] { return shells_ >= 2; }));
  spinFor(20);
  EXPECT_EQ(shells_, 2);

  t_->sessions.open(*Target::parse("123456789"));
  QWidget* shell = root.screen();
  t_->settings->setLanguage("tr");
  ASSERT_TRUE(spin([&] { return refreshed >= 1 || root.screen() != shell; }));
  spinFor(20);
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(root.screen(), shell);
  t_->settings->setTheme("light");
  ASSERT_TRUE(spin([&] { return refreshed >= 2 || root.screen() != shell; }));
  spinFor(20);
  EXPECT_EQ(refreshed, 2);
  EXPECT_EQ(themes_.last(), "light");
  t_->sessions.close(t_->sessions.sessions().first().id);
  spinFor(20);
  EXPECT_EQ(shells_, 2) << "already up to date";
  EXPECT_EQ(root.screen(), shell);
}

// Choosing a language on the welcome screen switches the whole app to it, and the chosen tile goes over
// to its selected colours in steps: the screen and its tiles survive the change.
TEST_F(Root, TheChosenLanguageTileChangesColourGradually) {
  t_->settings->setLanguage("en");
  ZelkAppParts p = parts();
  p.welcome = [](AppContext& ctx, std::function<void()> done) -> QWidget* { return new WelcomeScreen(ctx, std::move(done)); };
  ZelkApp root(*t_->ctx, std::move(p));
  root.resize(640, 720);
  root.show();
  spinFor(20);
  QPointer<QWidget> screen = root.screen();
  QPointer<QAbstractButton> de = root.findChild<QAbstractButton*>(QStringLiteral("welcome_lang_de"));
  QAbstractButton* tr = root.findChild<QAbstractButton*>(QStringLiteral("welcome_lang_tr"));
  ASSERT_TRUE(de && tr);
  // The tile's fill, left of its label.
  auto fill = [](QWidget* tile) { return tile->grab().toImage().pixelColor(8, tile->height() / 2); };
  const QColor unselected = fill(tr);

  testing::SteppedClock clock;
  clock.install();
  QTest::mouseClick(de, Qt::LeftButton);
  ASSERT_TRUE(clock.waitTillRunning());
  spinFor(20);  // the root's rebuild after the change
  EXPECT_EQ(S::of().language(), "de");
  ASSERT_EQ(root.screen(), screen.data()) << "the welcome screen was built again";
  ASSERT_EQ(root.findChild<QAbstractButton*>(QStringLiteral("welcome_lang_de")), de.data());
  EXPECT_EQ(fill(de), unselected) << "chosen, it starts from its old colour";
  clock.step(100);
  const QColor between = fill(de);
  clock.step(200);
  const QColor selected = fill(de);
  EXPECT_NE(selected, unselected);
  auto within = [](int v, int a, int b) { return v >= std::min(a, b) && v <= std::max(a, b); };
  EXPECT_TRUE(between != unselected && between != selected && within(between.red(), unselected.red(), selected.red()) &&
              within(between.green(), unselected.green(), selected.green()) &&
              within(between.blue(), unselected.blue(), selected.blue()))
      << between.name().toStdString() << " not between " << unselected.name().toStdString() << " and "
      << selected.name().toStdString();
  clock.uninstall();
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
