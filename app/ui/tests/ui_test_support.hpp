#pragma once
// A QApplication for widget tests (offscreen or Xvfb, whichever QT_QPA_PLATFORM names), with the fonts
// pinned so that sizes and screenshots do not depend on the machine, screenshots on request, the app-wide
// objects of one test, and the few ways a test drives a screen.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include <QAbstractAnimation>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFont>
#include <QLabel>
#include <QList>
#include <QScrollBar>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>
#include <QWidget>

#include "core/address_book.hpp"
#include "core/host_controller.hpp"
#include "core/open_sessions.hpp"
#include "core/settings.hpp"
#include "core/tests/qt_app.hpp"
#include "ui/home/home_nav.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app::testing {

// The program's own application when it made one (a benchmark does), else one made here.
inline QApplication& uiApp() {
  static int argc = 1;
  static char name[] = "app_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    if (auto* own = qobject_cast<QApplication*>(QCoreApplication::instance())) return own;
    auto* created = new QApplication(argc, argv);
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    return created;
  }();
  return *a;
}

// Qt's animation clock, moved on by the test alone.
class SteppedClock : public QAnimationDriver {
 public:
  void advance() override {}  // the toolkit's own ticks move nothing
  qint64 elapsed() const override { return now_; }
  void step(qint64 ms) {
    now_ += ms;
    advanceAnimation();
  }
  // Animations started by the last event reach the clock through two queued calls: until then a step
  // moves nothing.
  bool waitTillRunning() {
    return QTest::qWaitFor([this] { return isRunning(); }, 30000);
  }

 protected:
  // Qt reads the driver's time from its start on.
  void start() override {
    now_ = 0;
    QAnimationDriver::start();
  }

 private:
  qint64 now_ = 0;
};

// Runs the event loop until `done` holds (true) or `ms` have passed (false).
inline bool spin(const std::function<bool()>& done, int ms = 30000) {
  uiApp();
  return spinUntil(done, ms);
}

// Runs the event loop until no animation under `root` runs (endless ones, such as a spinner's, aside)
// and the layouts they changed are settled. Animations run on the real clock, which a loaded machine
// stretches: a test that wants their end state waits for it.
inline bool animationsEnded(QObject* root, int ms = 30000) {
  const bool ended = spin([&] {
    for (auto* a : root->findChildren<QAbstractAnimation*>())
      if (a->state() == QAbstractAnimation::Running && a->loopCount() != -1) return false;
    return true;
  }, ms);
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return ended;
}

// The ink of a text as drawn: within `r` of `img`, the colour most pixels have is the background, and the
// pixel farthest from it in contrast is the text's full-strength stroke.
inline std::pair<QColor, QColor> inkAndBackground(const QImage& img, const QRect& r) {
  std::map<QRgb, int> counts;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) ++counts[img.pixel(x, y)];
  QRgb back = 0;
  int most = -1;
  for (const auto& [c, n] : counts)
    if (n > most) std::tie(back, most) = std::pair{c, n};
  QRgb ink = back;
  for (const auto& [c, n] : counts)
    if (contrastRatio(QColor(c), QColor(back)) > contrastRatio(QColor(ink), QColor(back))) ink = c;
  return {QColor(ink), QColor(back)};
}

// Writes the widget as <ZELK_SCREENSHOT_DIR>/<name>.png when that variable is set; the screenshot
// target sets it to docs/screenshots, ordinary test runs leave it unset.
inline void screenshot(QWidget& w, const QString& name) {
  const QString dir = qEnvironmentVariable("ZELK_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  w.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The app-wide objects of one test: settings, an address book seeded with `seed` (secrets in memory),
// thumbnails, open tabs, a host controller that does not poll, and the home navigation. They keep to
// `home` (a private temporary folder when none is given): XDG_CONFIG_HOME is its "config", LOCALAPPDATA
// its "local", the thumbnails under that.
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

  explicit TestContext(const QList<SavedComputer>& seed = {}) : TestContext(QString(), seed) {}
  explicit TestContext(const QString& home, const QList<SavedComputer>& seed = {}) {
    uiApp();
    const QString root = home.isEmpty() ? dir.path() : home;
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
    qputenv("LOCALAPPDATA", (root + QStringLiteral("/local")).toUtf8());
    settings = AppSettings::load();
    if (!seed.isEmpty()) {
      QStringList objects;
      for (const SavedComputer& c : seed) objects << QString::fromStdString(c.toJson());
      settings->store().setValue(QStringLiteral("address_book"), QLatin1Char('[') + objects.join(QLatin1Char(',')) + QLatin1Char(']'));
    }
    book = std::make_unique<AddressBook>(settings->store(), secrets);
    thumbs = ThumbStore::load(root + QStringLiteral("/local/thumbs"));
    ctx.reset(new AppContext{*settings, *book, *thumbs, sessions, host, nav});
  }
  AppContext& operator*() { return *ctx; }
};

// The texts of the shown labels under `root`, joined by " | ".
inline QString shownTexts(QWidget* root) {
  QStringList texts;
  for (auto* l : root->findChildren<QLabel*>())
    if (l->isVisible()) texts << l->text();
  return texts.join(QStringLiteral(" | "));
}

// Chooses the entry whose data is `value` as a user would (the box reports it through `activated`).
inline void choose(QComboBox* box, const QVariant& value) {
  const int i = box->findData(value);
  box->setCurrentIndex(i);
  emit box->activated(i);
}

inline void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

// One notch of the mouse wheel over the middle of `w`, or over `where` in it (away from the user for a
// positive `notches`), as the window system gives it: a widget that declines it passes it on to its parents.
inline void wheel(QWidget* w, int notches, std::optional<QPointF> where = std::nullopt) {
  const QPointF at = where ? *where : QRectF(w->rect()).center();
  QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QSpontaneKeyEvent::setSpontaneous(&e);
  QApplication::instance()->notify(w, &e);
}

// One notch of the wheel with the pointer resting on `global`, given to whatever `window` has under that
// spot now, as the window system does: after a view is built anew that is the new view's control, or
// whatever took its place.
inline void wheelAt(QWidget* window, const QPoint& global, int notches) {
  QWidget* under = window->childAt(window->mapFromGlobal(global));
  if (!under) under = window;
  wheel(under, notches, under->mapFromGlobal(QPointF(global)));
}

// The vertical scroll position of the scrolling page that holds `w`.
inline int pageScroll(QWidget* w) {
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (auto* area = qobject_cast<QAbstractScrollArea*>(p)) return area->verticalScrollBar()->value();
  return -1;
}

// The shown widget of that name under `root` (a rebuilt view leaves its old, hidden copy behind until
// the event loop deletes it).
template <typename T = QWidget>
T* live(QWidget* root, const QString& name) {
  for (T* w : root->findChildren<T*>(name))
    if (w->isVisible()) return w;
  return nullptr;
}

}  // namespace zelk::app::testing
