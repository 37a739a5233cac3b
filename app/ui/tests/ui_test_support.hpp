#pragma once
// A QApplication for widget tests (offscreen or Xvfb, whichever QT_QPA_PLATFORM names), with the fonts
// pinned so that sizes and screenshots do not depend on the machine, and screenshots on request.
#include <memory>

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>

#include "core/address_book.hpp"
#include "core/host_controller.hpp"
#include "core/open_sessions.hpp"
#include "core/settings.hpp"
#include "ui/app_context.hpp"
#include "ui/home_nav.hpp"

namespace zelk::app::testing {

inline QApplication& uiApp() {
  static int argc = 1;
  static char name[] = "app_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    auto* created = new QApplication(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    return created;
  }();
  return *a;
}

// Writes the widget as <ZELK_SCREENSHOT_DIR>/<name>.png when that variable is set; the screenshot
// target sets it to docs/screenshots, ordinary test runs leave it unset.
inline void screenshot(QWidget& w, const QString& name) {
  const QString dir = qEnvironmentVariable("ZELK_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The app-wide objects of one test, kept in a private temporary folder: settings, an address book
// seeded with `seed` (secrets in memory), thumbnails, open tabs, a host controller that does not poll,
// and the home navigation.
struct TestContext {
  QTemporaryDir dir;
  std::unique_ptr<AppSettings> settings;
  MemorySecretStore secrets;
  std::unique_ptr<AddressBook> book;
  std::unique_ptr<ThumbStore> thumbs;
  OpenSessions sessions;
  HostController host{false};
  HomeNav nav;
  std::unique_ptr<AppContext> ctx;

  explicit TestContext(const QList<SavedComputer>& seed = {}) {
    uiApp();
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toUtf8());
    settings = AppSettings::load();
    if (!seed.isEmpty()) {
      QStringList objects;
      for (const SavedComputer& c : seed) objects << QString::fromStdString(c.toJson());
      settings->store().setValue(QStringLiteral("address_book"), QLatin1Char('[') + objects.join(QLatin1Char(',')) + QLatin1Char(']'));
    }
    book = std::make_unique<AddressBook>(settings->store(), secrets);
    thumbs = ThumbStore::load(dir.filePath(QStringLiteral("thumbs")));
    ctx.reset(new AppContext{*settings, *book, *thumbs, sessions, host, nav});
  }
  AppContext& operator*() { return *ctx; }
};

}  // namespace zelk::app::testing
