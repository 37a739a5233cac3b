#pragma once
// A QApplication for widget tests (offscreen or Xvfb, whichever QT_QPA_PLATFORM names), with the fonts
// pinned so that sizes and screenshots do not depend on the machine, and screenshots on request.
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QString>
#include <QWidget>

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

}  // namespace zelk::app::testing
