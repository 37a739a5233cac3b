#pragma once
// Shared pieces of the shell and home widget tests: a seeded address book, stand-in screens, JPEG
// thumbnails and a few event helpers.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTest>

#include "core/address_book.hpp"
#include "core/thumbs.hpp"
#include "ui/shell/screen_factory.hpp"
#include "ui/tests/ui_test_support.hpp"

namespace zelk::app::testing {

inline SavedComputer computer(const QString& target, const QString& name, const QString& host = {},
                              int minutesAgo = 0) {
  SavedComputer c;
  c.target = target;
  c.name = name;
  c.hostName = host;
  c.lastUsed = QDateTime::currentDateTime().addSecs(-60 * minutesAgo);
  c.count = 1;
  return c;
}

// A desktop-like picture as the session would store it.
inline QByteArray fakeThumb(QColor accent = QColor(0x2D, 0x6B, 0xF0)) {
  QImage img(480, 300, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 480, 300);
  g.setColorAt(0, accent.darker(180));
  g.setColorAt(1, accent.lighter(130));
  p.fillRect(img.rect(), g);
  p.fillRect(QRect(0, 276, 480, 24), QColor(20, 24, 32));
  p.fillRect(QRect(60, 40, 250, 160), QColor(245, 246, 248));
  p.fillRect(QRect(60, 40, 250, 18), QColor(200, 205, 215));
  for (int i = 0; i < 6; ++i) p.fillRect(QRect(74, 72 + i * 18, 150 + (i * 37) % 70, 7), QColor(170, 178, 190));
  p.fillRect(QRect(330, 110, 120, 140), QColor(40, 44, 52));
  p.end();
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPEG", 80);
  return bytes;
}

// Saves a thumbnail and waits until the store has decoded and taken it, as a session's would be.
inline void storeThumb(ThumbStore& store, const QString& target, const QByteArray& jpeg) {
  const auto before = store.timeOf(target);
  store.save(target, jpeg);
  EXPECT_TRUE(spin([&] { return store.image(target) && store.timeOf(target) != before; }));
}

// Stand-ins for the screens other modules build; `destroyed` counts the session screens that went.
struct StandIns {
  int sessionScreensMade = 0;
  int sessionScreensGone = 0;
  ScreenFactory factory(bool testMode = true) {
    ScreenFactory f;
    f.testMode = testMode;
    f.session = [this](int tabId, QWidget* parent) {
      auto* w = new QWidget(parent);
      w->setObjectName(QStringLiteral("session_screen_%1").arg(tabId));
      ++sessionScreensMade;
      QObject::connect(w, &QObject::destroyed, [this] { ++sessionScreensGone; });
      return w;
    };
    f.hostPanel = [](QWidget* parent) {
      auto* w = new QWidget(parent);
      w->setObjectName(QStringLiteral("host_panel"));
      return w;
    };
    f.settings = [](QWidget* parent) {
      auto* w = new QWidget(parent);
      w->setObjectName(QStringLiteral("settings_screen"));
      return w;
    };
    f.wakeDeps = [] {
      WakeDeps d;
      d.send = [](const QByteArray&, const QStringList&, QString&) { return true; };
      d.addresses = [] { return std::optional<std::vector<quint32>>(std::vector<quint32>{}); };
      return d;
    };
    return f;
  }
};

inline void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Lets the page change's fade finish before a screenshot.
inline void settleAnimations() {
  settle();
  if (!qEnvironmentVariableIsEmpty("ZELK_SCREENSHOT_DIR")) QTest::qWait(240);
  settle();
}

}  // namespace zelk::app::testing
