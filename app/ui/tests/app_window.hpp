#pragma once
// The app as the runner builds it in a window of its own, for the tests of the whole app's keyboard in a
// real window, and the keyboard's ring measured by pixels.
#include <gtest/gtest.h>

#include <QImage>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include "core/app_update.hpp"
#include "core/strings.hpp"
#include "ui/shell/app_parts.hpp"
#include "ui/shell/zelk_app.hpp"
#include "ui/tests/page_checks.hpp"
#include "ui/tests/screens_fixture.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app::testing {

inline QList<SavedComputer> twoComputers() {
  return {computer("123456789", "Office", "desk-01", 5), computer("987654321", "Home", "den-02", 50)};
}

// The app as the runner builds it, in a window of its own, active, in `language` and `theme`. In test
// mode (no title bar, no remote-access page) unless given `agentHome`: then as a user has it, with its
// configuration in that home beside the agent's.
struct AppWindow {
  TestContext t;
  QWidget win;
  QPointer<ZelkApp> root;

  AppWindow(const char* language, QSize size, bool onboarded = true, const QList<SavedComputer>& seed = twoComputers(),
            const char* theme = "light", const QString& agentHome = {})
      : t(agentHome, seed) {
    if (agentHome.isEmpty()) qputenv("ZELK_TEST_MODE", "1");
    if (onboarded) t.settings->setOnboarded(true);
    t.settings->setLanguage(QString::fromLatin1(language));
    t.settings->setTheme(QString::fromLatin1(theme));
    ZelkAppParts parts = appParts(AppUpdater::instance(), [] { return nullptr; });
    parts.applyTheme = [](const QString& choice) {
      applyTheme(uiApp(), buildTheme(choice == QLatin1String("dark") ? Brightness::dark : Brightness::light));
    };
    root = new ZelkApp(*t, std::move(parts), &win);
    auto* l = new QVBoxLayout(&win);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(root);
    win.resize(size);
    win.show();
    win.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&win));
    EXPECT_TRUE(animationsEnded(&win));
  }
  ~AppWindow() {
    delete root;
    S::setLanguage("en");
    applyTheme(uiApp(), buildTheme(Brightness::light));
    qunsetenv("ZELK_TEST_MODE");
  }

  QWidget* open(const QString& page) {
    t.nav.go(page);
    const QString name = page == QLatin1String("settings") ? QStringLiteral("settings_screen")
                         : page == QLatin1String("access") ? QStringLiteral("host_panel")
                                                           : QStringLiteral("page_") + page;
    EXPECT_TRUE(spin([&] { return live(&win, name) != nullptr; }));
    EXPECT_TRUE(animationsEnded(&win));
    return live(&win, name);
  }
  QWidget* focused() const { return QApplication::focusWidget(); }
  // The keyboard onto `control` as the user puts it there: Tab from the stop before it.
  void tabOnto(QWidget* control) {
    QWidget* before = tabStop(control, false);
    ASSERT_TRUE(before);
    before->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Tab);
    ASSERT_EQ(focused(), control);
  }
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(focused(), key, modifiers);
  }
};

// The keyboard's ring on `w` by pixels: `withFocus` is `w` drawn focused, `without` drawn after the
// keyboard left it. Within the control's edge (its outer 3 pixels, and 12 at the sides, where the
// navigation entries draw theirs inside their margin) the most a pixel changes, as a contrast ratio.
inline qreal ringContrast(const QImage& withFocus, const QImage& without) {
  if (withFocus.size() != without.size()) return 0;
  const int w = withFocus.width(), h = withFocus.height();
  const int dpr = int(withFocus.devicePixelRatio());
  qreal most = 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool edge = y < 3 * dpr || y >= h - 3 * dpr || x < 12 * dpr || x >= w - 12 * dpr;
      if (edge) most = std::max(most, contrastRatio(withFocus.pixelColor(x, y), without.pixelColor(x, y)));
    }
  return most;
}

}  // namespace zelk::app::testing
