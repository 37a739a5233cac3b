// Renders the shell, the dashboard, the devices page and a device card into docs/screenshots when
// ZELK_SCREENSHOT_DIR is set; otherwise it still builds every screen in both variants and sizes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>

#include "core/strings.hpp"
#include "ui/home/connect.hpp"
#include "ui/home/dashboard_page.hpp"
#include "ui/home/device_card.hpp"
#include "ui/home/home_screen.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/tests/screens_fixture.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/theme.hpp"
#include "ui/views/toasts.hpp"

using namespace zelk::app;
using namespace zelk::app::testing;

namespace {

QList<SavedComputer> seed() {
  QList<SavedComputer> list = {
      computer("482913075", "Office PC", "DESKTOP-7Q2", 3),
      computer("731550264", "", "anna-laptop", 50),
      computer("10.0.0.24:21118", "Build server", "build01", 60 * 5),
      computer("905118342", "Living room media centre with a long name", "htpc", 60 * 30),
      computer("264008917", "Mum's computer", "", 60 * 72),
      computer("118733605", "", "", 60 * 24 * 9),
  };
  list[0].favorite = true;
  list[0].hasPassword = true;
  list[2].hasPassword = true;
  list[4].favorite = true;
  TextMap m;
  m.entries = {{"mac", "00:11:22:33:44:55"}, {"ip", "192.168.1.20"}, {"bcast", "192.168.1.255"}};
  list[1].wol = {m};
  return list;
}

struct Variant {
  const char* lang;
  Brightness b;
  QSize size;
  QString suffix;
};

class Screenshots : public ::testing::Test {
 protected:
  void TearDown() override {
    applyTheme(uiApp(), buildTheme(Brightness::light));
    S::setLanguage("en");
  }
};

TEST_F(Screenshots, HomeDashboardAndDevices) {
  const QList<Variant> variants = {
      {"en", Brightness::light, {1280, 800}, "light_wide"}, {"en", Brightness::dark, {1280, 800}, "dark_wide"},
      {"en", Brightness::light, {420, 860}, "light_narrow"}, {"en", Brightness::dark, {420, 860}, "dark_narrow"},
      {"tr", Brightness::light, {900, 700}, "tr_light_medium"}, {"de", Brightness::dark, {900, 700}, "de_dark_medium"},
  };
  for (const Variant& v : variants) {
    S::setLanguage(v.lang);
    applyTheme(uiApp(), buildTheme(v.b));
    TestContext t(seed());
    storeThumb(*t.thumbs, "482913075", fakeThumb());
    storeThumb(*t.thumbs, "10.0.0.24:21118", fakeThumb(QColor(0x17, 0xA3, 0x6B)));
    t.secrets.secrets["pw:482913075"] = "secret";
    t.sessions.open(*Target::parse("482913075"));
    t.sessions.update(t.sessions.sessions()[0].id, true, "DESKTOP-7Q2");
    t.sessions.open(*Target::parse("731550264"));
    t.sessions.show(std::nullopt);
    StandIns standIns;
    AppShell shell(*t, standIns.factory(false));
    shell.resize(v.size);
    shell.show();
    settleAnimations();
    ASSERT_EQ(shell.homeScreen()->pageId(), "home");
    screenshot(shell, QStringLiteral("home_dashboard_") + v.suffix);
    t.nav.go("devices");
    settleAnimations();
    ASSERT_EQ(shell.homeScreen()->pageId(), "devices");
    screenshot(shell, QStringLiteral("home_devices_") + v.suffix);
    if (v.suffix == QLatin1String("light_wide")) {
      t.nav.search("office");
      settleAnimations();
      screenshot(shell, QStringLiteral("home_devices_search_light_wide"));
      // The connect card's error under its field.
      t.nav.search("");
      t.nav.go("home");
      settleAnimations();
      auto* field = shell.findChild<QLineEdit*>("partner_id");
      field->setText("12 345");
      static_cast<ConnectCard*>(field->parentWidget())->connectNow();
      settleAnimations();
      screenshot(shell, QStringLiteral("home_dashboard_error_light_wide"));
    }
    shell.hide();
  }
}

TEST_F(Screenshots, EmptyAddressBook) {
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    applyTheme(uiApp(), buildTheme(b));
    TestContext t;
    StandIns standIns;
    AppShell shell(*t, standIns.factory(false));
    shell.resize(1100, 720);
    shell.show();
    settleAnimations();
    const QString suffix = b == Brightness::dark ? "dark" : "light";
    screenshot(shell, "home_dashboard_empty_" + suffix);
    t.nav.go("devices");
    settleAnimations();
    screenshot(shell, "home_devices_empty_" + suffix);
  }
}

TEST_F(Screenshots, DeviceCards) {
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    applyTheme(uiApp(), buildTheme(b));
    TestContext t(seed());
    storeThumb(*t.thumbs, "482913075", fakeThumb());
    t.sessions.open(*Target::parse("482913075"));
    t.sessions.update(t.sessions.sessions()[0].id, true, "DESKTOP-7Q2");
    QWidget host;
    host.setObjectName("card_host");
    host.setAutoFillBackground(true);
    host.resize(2 * 300 + 3 * 16, 252 + 32);
    const QList<SavedComputer> items = t.book->items();
    auto* withThumb = new DeviceCard(*t, *t.book->find("482913075"), {}, &host);
    withThumb->setGeometry(16, 16, 300, 252);
    auto* placeholder = new DeviceCard(*t, *t.book->find("264008917"), {}, &host);
    placeholder->setGeometry(332, 16, 300, 252);
    host.show();
    settleAnimations();
    EXPECT_TRUE(withThumb->hasThumbnail());
    EXPECT_FALSE(placeholder->hasThumbnail());
    screenshot(host, QStringLiteral("device_card_") + (b == Brightness::dark ? "dark" : "light"));
  }
}

TEST_F(Screenshots, DialogsAndToasts) {
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    applyTheme(uiApp(), buildTheme(b));
    const QString suffix = b == Brightness::dark ? "dark" : "light";
    TestContext t(seed());
    StandIns standIns;
    AppShell shell(*t, standIns.factory(false));
    shell.resize(1100, 720);
    shell.show();
    settleAnimations();
    askPassword(*t, &shell, *Target::parse("482913075"), [](auto) {}, false, true);
    settleAnimations();
    screenshot(shell, "password_dialog_" + suffix);
    ModalOverlay::openIn(&shell).at(0)->dismiss();
    // The same in a narrow window, in Turkish.
    shell.resize(400, 720);
    S::setLanguage("tr");
    askPassword(*t, &shell, *Target::parse("482913075"), [](auto) {}, true, false);
    settleAnimations();
    screenshot(shell, "password_dialog_tr_narrow_" + suffix);
    ModalOverlay::openIn(&shell).at(0)->dismiss();
    S::setLanguage("en");
    shell.resize(1100, 720);
    shell.findChild<DeviceCard*>("board_731550264")->runMenu("remove");
    settleAnimations();
    screenshot(shell, "remove_confirm_" + suffix);
    ModalOverlay::openIn(&shell).at(0)->dismiss();
    shell.findChild<DeviceCard*>("board_731550264")->runMenu("rename");
    settleAnimations();
    screenshot(shell, "rename_dialog_" + suffix);
    ModalOverlay::openIn(&shell).at(0)->dismiss();
    showToast(&shell, S::of().t("wake_sent_local"), ToastKind::info);
    settleAnimations();
    screenshot(shell, "toast_" + suffix);
  }
}

}  // namespace
