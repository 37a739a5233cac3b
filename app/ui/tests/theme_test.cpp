#include <gtest/gtest.h>

#include <cstdio>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QStyle>
#include <QTemporaryDir>
#include <QWidget>

#include "ui/tests/ui_test_support.hpp"
#include "ui/views/theme.hpp"

using namespace zelk::app;

namespace {

TEST(Theme, RolesAreTheBrandColoursInBothVariants) {
  struct Row {
    Brightness b;
    QRgb surface, onSurface, container, page, line, muted;
  };
  const Row rows[] = {
      {Brightness::light, 0xFFFFFFFF, 0xFF142033, 0xFFE6EEFF, 0xFFF3F5F9, 0xFFE1E6EF, 0xFF5B6B82},
      {Brightness::dark, 0xFF121B2D, 0xFFE7ECF5, 0xFF1B2F5C, 0xFF0A1120, 0xFF243150, 0xFF93A1B8},
  };
  for (const Row& r : rows) {
    const Theme t = buildTheme(r.b);
    EXPECT_EQ(t.colors.primary.rgba(), 0xFF2D6BF0u);
    EXPECT_EQ(t.colors.surface.rgba(), r.surface);
    EXPECT_EQ(t.colors.onSurface.rgba(), r.onSurface);
    EXPECT_EQ(t.colors.primaryContainer.rgba(), r.container);
    EXPECT_EQ(t.colors.pageBackground.rgba(), r.page);
    EXPECT_EQ(t.colors.outlineVariant.rgba(), r.line);
    EXPECT_EQ(t.colors.line.rgba(), r.line);
    EXPECT_EQ(t.colors.muted.rgba(), r.muted);
    EXPECT_EQ(t.palette.color(QPalette::Highlight).rgba(), 0xFF2D6BF0u);
  }
}

// The keyboard's ring stands at 3:1 on everything it is drawn over: the surfaces, the fields and a chosen
// control's container fill; in the light variant it is the brand blue itself.
TEST(Theme, FocusRingStandsOutInBothVariants) {
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    const ColorScheme c = buildTheme(b).colors;
    for (const QColor& under : {c.surface, c.pageBackground, c.primaryContainer, c.fieldFill}) {
      EXPECT_GE(contrastRatio(c.focusRing, under), 3.0) << c.focusRing.name().toStdString() << " on "
                                                        << under.name().toStdString();
      std::printf("ring %s on %s %.2f:1\n", qPrintable(c.focusRing.name()), qPrintable(under.name()),
                  contrastRatio(c.focusRing, under));
    }
    if (b == Brightness::light) {
      EXPECT_EQ(c.focusRing, c.primary);
    }
  }
}

TEST(Theme, ChoiceAndSystemPreference) {
  EXPECT_EQ(resolveBrightness("dark", false), Brightness::dark);
  EXPECT_EQ(resolveBrightness("light", true), Brightness::light);
  EXPECT_EQ(resolveBrightness("system", true), Brightness::dark);
  EXPECT_EQ(resolveBrightness("system", false), Brightness::light);
  EXPECT_EQ(resolveBrightness("system", std::nullopt), Brightness::light);

  auto& app = zelk::app::testing::uiApp();
  applyTheme(app, buildTheme(resolveBrightness("system", true)));
  QWidget w;
  EXPECT_TRUE(Brand::isDark(&w));
  EXPECT_EQ(Brand::lineOf(&w).rgba(), 0xFF243150u);
  EXPECT_EQ(Brand::mutedOf(&w).rgba(), 0xFF93A1B8u);
  // A preview marked with its own variant decides for its children.
  QWidget preview;
  preview.setProperty("brightness", "light");
  QWidget child(&preview);
  EXPECT_FALSE(Brand::isDark(&child));
  applyTheme(app, buildTheme(Brightness::light));
  EXPECT_FALSE(Brand::isDark(&w));
  // Tooltips wait 400 ms, the caption buttons' 600 ms.
  EXPECT_EQ(app.style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, &w), 400);
  w.setProperty("captionButton", true);
  EXPECT_EQ(app.style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay, nullptr, &w), 600);
  EXPECT_EQ(Brand::lineOf(&w).rgba(), 0xFFE1E6EFu);
  EXPECT_EQ(Brand::mutedOf(nullptr).rgba(), 0xFF5B6B82u);
}

// A stand-in portal answering Settings.Read for the appearance namespace.
class FakePortal : public QDBusVirtualObject {
 public:
  explicit FakePortal(uint value) : value_(value) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    if (m.member() != QLatin1String("Read")) return false;
    ++calls;
    const QVariant inner = QVariant::fromValue(QDBusVariant(QVariant::fromValue(value_)));
    c.send(m.createReply(QVariant::fromValue(QDBusVariant(inner))));
    return true;
  }
  int calls = 0;

 private:
  uint value_;
};

// A private bus for the test, gone with it: its socket in a folder of the test's, which goes even though
// the daemon is killed.
struct PrivateBus {
  QTemporaryDir dir;
  QProcess daemon;
  QString address;
  PrivateBus() {
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1", "--address=unix:dir=" + dir.path()});
    if (!daemon.waitForStarted(20000)) return;
    QElapsedTimer t;
    t.start();
    while (!daemon.canReadLine() && t.elapsed() < 20000 && daemon.state() == QProcess::Running)
      daemon.waitForReadyRead(100);
    address = QString::fromUtf8(daemon.readLine()).trimmed();
  }
  ~PrivateBus() {
    daemon.kill();
    daemon.waitForFinished(3000);
  }
};

// The answer, or the error of a bus without a portal, comes long before the limit, which is for a
// loaded machine.
std::optional<std::optional<bool>> ask(const QDBusConnection& bus) {
  std::optional<std::optional<bool>> got;
  readSystemDark(bus, [&](std::optional<bool> v) { got = v; }, 20000);
  QElapsedTimer t;
  t.start();
  while (!got && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return got;
}

TEST(Theme, PortalColourScheme) {
  zelk::app::testing::uiApp();
  PrivateBus bus;
  ASSERT_FALSE(bus.address.isEmpty()) << "dbus-daemon did not start";
  QDBusConnection client = QDBusConnection::connectToBus(bus.address, "theme_client");
  ASSERT_TRUE(client.isConnected());

  // Nobody answers: unknown, which the app treats as light.
  auto none = ask(client);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  QDBusConnection service = QDBusConnection::connectToBus(bus.address, "theme_portal");
  ASSERT_TRUE(service.registerService("org.freedesktop.portal.Desktop"));
  for (uint value : {1u, 2u, 0u}) {
    FakePortal portal(value);
    ASSERT_TRUE(service.registerVirtualObject("/org/freedesktop/portal/desktop", &portal));
    auto got = ask(client);
    ASSERT_TRUE(got.has_value() && got->has_value()) << value;
    EXPECT_EQ(**got, value == 1) << value;
    EXPECT_EQ(portal.calls, 1);
    service.unregisterObject("/org/freedesktop/portal/desktop");
  }
  QDBusConnection::disconnectFromBus("theme_portal");
  QDBusConnection::disconnectFromBus("theme_client");

  auto disconnected = ask(QDBusConnection(QStringLiteral("no_such_bus")));
  ASSERT_TRUE(disconnected.has_value());
  EXPECT_FALSE(disconnected->has_value());
}

}  // namespace
