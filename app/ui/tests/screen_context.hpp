#pragma once
// An app context of its own for a screen test: preferences in `configHome`, an address book over a
// memory secret store, a host controller that does not poll.
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "core/address_book.hpp"
#include "core/host_controller.hpp"
#include "core/open_sessions.hpp"
#include "core/settings.hpp"
#include "ui/app_context.hpp"
#include "ui/home_nav.hpp"

namespace zelk::app::testing {

struct ScreenContext {
  explicit ScreenContext(const QString& configHome) {
    qputenv("XDG_CONFIG_HOME", configHome.toUtf8());
    settings = AppSettings::load();
    book = std::make_unique<AddressBook>(settings->store(), secrets);
    thumbs = ThumbStore::load(configHome + QStringLiteral("/thumbs"));
    ctx = std::make_unique<AppContext>(AppContext{*settings, *book, *thumbs, sessions, host, nav});
  }
  std::unique_ptr<AppSettings> settings;
  MemorySecretStore secrets;
  std::unique_ptr<AddressBook> book;
  std::unique_ptr<ThumbStore> thumbs;
  OpenSessions sessions;
  HostController host{false};
  HomeNav nav;
  std::unique_ptr<AppContext> ctx;
};

// Chooses the entry whose data is `value` as a user would (the box reports it through `activated`).
inline void choose(QComboBox* box, const QVariant& value) {
  const int i = box->findData(value);
  box->setCurrentIndex(i);
  emit box->activated(i);
}

inline bool spin(const std::function<bool()>& done, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}
inline void spinFor(int ms) { spin([] { return false; }, ms); }

inline void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

}  // namespace zelk::app::testing

namespace zelk::app::testing {

// The shown widget of that name under `root` (a rebuilt view leaves its old, hidden copy behind until
// the event loop deletes it).
template <typename T = QWidget>
T* live(QWidget* root, const QString& name) {
  for (T* w : root->findChildren<T*>(name))
    if (w->isVisible()) return w;
  return nullptr;
}

}  // namespace zelk::app::testing
