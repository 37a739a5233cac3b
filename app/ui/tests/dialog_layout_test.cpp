// Every dialog of the app, opened the way its screen opens it, in Turkish, English and German and in a
// window 1280, 500 and the least the window allows wide: each text stands whole inside its label (as the
// label's font lays it out for the label's size) and the label inside the dialog; every button shows its
// whole label; a dialog taller than the window scrolls rather than squeezing its texts, and opens at its top.
#include <gtest/gtest.h>

#include <functional>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include "core/strings.hpp"
#include "ui/home/connect.hpp"
#include "ui/home/device_card.hpp"
#include "ui/host_panel/host_panel.hpp"
#include "ui/settings/licences_page.hpp"
#include "ui/settings/settings_screen.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/tests/screens_fixture.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/theme.hpp"

using namespace zelk::app;
using namespace zelk::app::testing;

namespace {

// The least window: the runner keeps the window no smaller than the placement it would restore.
const QSize kLeastWindow(320, 240);
const char* const kLongHost = "WORKSTATION-OF-THE-ACCOUNTING-DEPARTMENT-SECOND-FLOOR-EAST-WING-ROOM-214-DESK-07";

void settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

QString where(const QRect& r) {
  return QStringLiteral("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

// The rectangle `r` of `w` in `to`'s coordinates.
QRect mapped(const QWidget* w, const QRect& r, const QWidget* to) { return QRect(w->mapTo(to, r.topLeft()), r.size()); }

// What is wrong with the texts and controls of `panel`; empty when nothing is.
QStringList faults(QWidget* panel) {
  QStringList out;
  const QRect inside = panel->rect();
  for (QLabel* l : panel->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(panel) || l->text().isEmpty() || l->pixmap().isNull() == false) continue;
    // An elided label cuts on purpose and shows its whole text in a tooltip.
    if (dynamic_cast<ElidedLabel*>(l) || l->textFormat() == Qt::RichText) continue;
    const int m = l->margin();
    const QRect box = l->contentsRect().adjusted(m, m, -m, -m);
    const int flags = int(l->alignment()) | (l->wordWrap() ? Qt::TextWordWrap : 0);
    const QRect text = l->fontMetrics().boundingRect(box, flags, l->text());
    const QString name = l->objectName().isEmpty() ? l->text().left(24) : l->objectName();
    if (!box.contains(text)) out << name + QStringLiteral(": text ") + where(text) + QStringLiteral(" in ") + where(box);
    // Inside each widget it stands in, up to the dialog.
    for (QWidget* p = l->parentWidget(); p && p != panel->parentWidget(); p = p->parentWidget())
      if (!p->rect().contains(mapped(l, text, p)))
        out << name + QStringLiteral(": outside ") + p->metaObject()->className() + QLatin1Char(' ') + p->objectName();
  }
  for (QAbstractButton* b : panel->findChildren<QAbstractButton*>()) {
    if (!b->isVisibleTo(panel) || b->text().isEmpty()) continue;
    if (b->width() < b->minimumSizeHint().width())
      out << b->objectName() + QStringLiteral(": %1 wide for %2").arg(b->width()).arg(b->minimumSizeHint().width());
    if (!inside.contains(mapped(b, b->rect(), panel))) out << b->objectName() + QStringLiteral(": outside the dialog");
  }
  for (QLineEdit* e : panel->findChildren<QLineEdit*>()) {
    if (!e->isVisibleTo(panel)) continue;
    if (!inside.contains(mapped(e, e->rect(), panel))) out << e->objectName() + QStringLiteral(": outside the dialog");
    if (e->width() < 120) out << e->objectName() + QStringLiteral(": %1 wide").arg(e->width());
  }
  return out;
}

struct Fixture {
  TestContext t;
  QWidget win;
  explicit Fixture(bool keyring) : t(QList<SavedComputer>{computer("482913075", kLongHost, kLongHost)}) {
    t.secrets.noStore = !keyring;
    t.sessions.open(*Target::parse("482913075"));
    t.sessions.update(t.sessions.sessions()[0].id, true, QString::fromLatin1(kLongHost));
  }
};

struct DialogCase {
  const char* name;
  bool keyring;
  std::function<void(Fixture&)> open;
};

// Each dialog through the code that opens it in the app.
const std::vector<DialogCase>& dialogs() {
  static const std::vector<DialogCase> cases = {
      {"quit", true, [](Fixture& f) { confirmEndSessions(&f.win, f.t.sessions, *f.t.book, [](bool) {}); }},
      {"disconnect", true,
       [](Fixture& f) {
         const S s = S::of();
         confirmDialog(&f.win, s.t("disconnect_confirm"), QString::fromLatin1(kLongHost), s.t("disconnect"), "link_off",
                       {}, true);
       }},
      {"autostart", true,
       [](Fixture& f) {
         const S s = S::of();
         confirmDialog(&f.win, s.t("autostart_ask_title"), s.t("autostart_ask"), s.t("autostart_yes"),
                       "power_settings_new", {});
       }},
      {"wake_on_lan", true,
       [](Fixture& f) {
         auto* screen = new SettingsScreen(*f.t, &f.win);
         screen->resize(f.win.size());
         screen->enableWol();
       }},
      {"password", true,
       [](Fixture& f) { askPassword(*f.t, &f.win, *Target::parse("482913075"), {}, true, true); }},
      {"password_no_keyring", false,
       [](Fixture& f) { askPassword(*f.t, &f.win, *Target::parse("731550264"), {}, false, false); }},
      {"rename", true,
       [](Fixture& f) {
         auto* card = new DeviceCard(*f.t, f.t.book->items().first(), {}, &f.win);
         card->runMenu("rename");
       }},
      {"remove_from_board", true,
       [](Fixture& f) {
         auto* card = new DeviceCard(*f.t, f.t.book->items().first(), {}, &f.win);
         card->runMenu("remove");
       }},
      {"server_address", true,
       [](Fixture& f) {
         auto* panel = new HostPanel(*f.t, &f.win);
         panel->editServer("wss://signal.example.org/ws");
         // With its error line.
         settle();
         auto* field = f.win.findChild<QLineEdit*>("server_field");
         field->setText("signal.example.org");
         QTest::mouseClick(f.win.findChild<QPushButton*>("server_dialog_save"), Qt::LeftButton);
       }},
      {"permanent_password", true,
       [](Fixture& f) {
         auto* panel = new HostPanel(*f.t, &f.win);
         panel->setPermanentPassword();
         settle();
         // With its help line as an error.
         QTest::mouseClick(f.win.findChild<QPushButton*>("perm_pw_save"), Qt::LeftButton);
       }},
      {"remove_password", true,
       [](Fixture& f) {
         auto* panel = new HostPanel(*f.t, &f.win);
         panel->removePermanentPassword();
       }},
      {"licences", true, [](Fixture& f) { openLicencesPage(&f.win); }},
  };
  return cases;
}

class DialogLayout : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    uiApp();
    qputenv("ZELK_TEST_MODE", "1");
    S::setLanguage(GetParam());
  }
  void TearDown() override { S::setLanguage("en"); }
};

TEST_P(DialogLayout, EveryTextWholeAtEveryWidth) {
  for (const QSize window : {QSize(1280, 720), QSize(500, 720), kLeastWindow}) {
    for (const DialogCase& c : dialogs()) {
      SCOPED_TRACE(QStringLiteral("%1 in %2x%3").arg(c.name).arg(window.width()).arg(window.height()).toStdString());
      Fixture f(c.keyring);
      f.win.resize(window);
      f.win.show();
      c.open(f);
      settle();
      const QList<ModalOverlay*> open = ModalOverlay::openIn(&f.win);
      ASSERT_EQ(open.size(), 1);
      ModalOverlay* overlay = open.last();
      QWidget* panel = overlay->panel();
      const QStringList wrong = faults(panel);
      EXPECT_TRUE(wrong.isEmpty()) << wrong.join(QStringLiteral("\n")).toStdString();
      // The dialog keeps 16 pixels to the window's sides; where the window is too short it scrolls, so
      // its buttons are still in reach.
      auto* scroll = overlay->findChild<QScrollArea*>("modal_scroll");
      ASSERT_TRUE(scroll);
      const QRect onScreen = mapped(panel, panel->rect(), &f.win);
      EXPECT_GE(onScreen.left(), 16) << where(onScreen).toStdString();
      EXPECT_LE(onScreen.right(), window.width() - 17) << where(onScreen).toStdString();
      if (panel->height() + 32 <= window.height()) {
        EXPECT_TRUE(f.win.rect().contains(onScreen)) << where(onScreen).toStdString();
      } else {
        EXPECT_GE(scroll->verticalScrollBar()->maximum(), panel->height() + 32 - window.height());
        // It opens at its top, its scroll bar showing that there is more below.
        EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
        EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
      }
      overlay->close();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
}

// A dialog open while the window narrows follows it: its question wraps again and stays whole.
TEST_P(DialogLayout, FollowsTheWindowsWidth) {
  Fixture f(true);
  f.win.resize(1280, 720);
  f.win.show();
  auto* screen = new SettingsScreen(*f.t, &f.win);
  screen->enableWol();
  settle();
  QWidget* panel = ModalOverlay::openIn(&f.win).last()->panel();
  const int wide = panel->width();
  for (const int width : {500, 320, 1280}) {
    f.win.resize(width, 720);
    settle();
    EXPECT_LE(panel->width(), width - 32);
    const QStringList wrong = faults(panel);
    EXPECT_TRUE(wrong.isEmpty()) << width << ": " << wrong.join(QStringLiteral("\n")).toStdString();
  }
  EXPECT_EQ(panel->width(), wide);
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogLayout, ::testing::Values("tr", "en", "de"));

}  // namespace
