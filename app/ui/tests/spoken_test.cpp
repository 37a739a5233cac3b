// What a screen reader gets from the real widgets, through the toolkit's accessibility interface, in each
// language: the drop-downs' value and their list's chosen item, the names of stops that show no words of
// their own and of keys as each language's keyboards name them, names that follow a language change, and
// the roles and states of dialogs, tabs, choices, latched keys, field hints and the licences list.
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <set>

#include "core/open_sessions.hpp"
#include "core/session.hpp"
#include "core/strings.hpp"
#include "ui/home/connect.hpp"
#include "ui/host_panel/host_panel.hpp"
#include "ui/session/send_file_dialog.hpp"
#include "ui/session/session_keys.hpp"
#include "ui/session/session_keys_bar.hpp"
#include "ui/session/session_screen.hpp"
#include "ui/settings/licences_page.hpp"
#include "ui/settings/settings_screen.hpp"
#include "ui/settings/welcome_screen.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/theme.hpp"
#include "ui_test_support.hpp"
#include "page_checks.hpp"

namespace zelk::app {
namespace {

using testing::expectReadsShownEntry;
using testing::live;
using testing::spin;
using testing::TestContext;

const char* const kLanguages[] = {"en", "de", "tr"};

QAccessibleInterface* reader(QWidget* w) { return w ? QAccessible::queryAccessibleInterface(w) : nullptr; }

using testing::spokenName;

void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// A window in `language` with the app's look, and so its spoken names.
struct Window {
  TestContext t;
  QWidget win;
  explicit Window(const char* language, QSize size = {900, 1200}) {
    qputenv("ZELK_TEST_MODE", "1");
    S::setLanguage(QString::fromLatin1(language));
    t.settings->setLanguage(QString::fromLatin1(language));
    applyTheme(testing::uiApp(), buildTheme(Brightness::light));
    new QVBoxLayout(&win);
    win.layout()->setContentsMargins(0, 0, 0, 0);
    win.resize(size);
    win.show();
  }
  ~Window() {
    S::setLanguage(QStringLiteral("en"));
    qunsetenv("ZELK_TEST_MODE");
  }
  template <class W>
  W* add(W* w) {
    win.layout()->addWidget(w);
    settle();
    return w;
  }
};

TEST(Spoken, DropDownsReadTheirShownEntryInEachLanguage) {
  for (const char* language : kLanguages) {
    Window w(language);
    w.t.settings->setQuality(Quality::high);
    auto* screen = w.add(new SettingsScreen(*w.t, &w.win));
    const S s(QString::fromLatin1(language));
    const std::pair<const char*, const char*> boxes[] = {
        {"language", "language"}, {"quality", "default_quality"}, {"mouse_mode", "default_mouse_mode"}};
    for (const auto& [name, label] : boxes)
      expectReadsShownEntry(live<QComboBox>(screen, QLatin1String(name)), s.t(QLatin1String(label)),
                            std::string(language) + "/" + name);
    EXPECT_EQ(live<QComboBox>(screen, QStringLiteral("quality"))->currentText(), s.t(QStringLiteral("q_high")));
  }
  // The host panel's boxes are read with the real agent behind them (host_panel_test).
}

TEST(Spoken, ADropDownsValueAndSelectedItemFollowItsChoice) {
  Window w("de");
  auto* box = w.add(new SelectBox(QVariant(1), {{QVariant(0), QStringLiteral("Schnell")}, {QVariant(1), QStringLiteral("Ausgewogen")},
                                                {QVariant(2), QStringLiteral("Qualität")}},
                                  [](const QVariant&) {}));
  box->setAccessibleName(QStringLiteral("Qualität"));
  expectReadsShownEntry(box, QStringLiteral("Qualität"), "at first");
  EXPECT_EQ(box->currentText(), QStringLiteral("Ausgewogen"));
  for (int i : {2, 0}) {
    box->setCurrentIndex(i);
    expectReadsShownEntry(box, QStringLiteral("Qualität"), "after choosing " + std::to_string(i));
  }
}

// The special keys by the names their keys bear: in German as printed on German keyboards, in Turkish as
// on Turkish ones, which print the English names.
TEST(Spoken, SpecialKeysAreNamedAsEachLanguagesKeyboardNamesThem) {
  struct Row {
    const char* label;
    const char* en;
    const char* de;
    const char* tr;
  };
  const Row rows[] = {
      {"Del", "Del", "Entf", "Del"},       {"Home", "Home", "Pos1", "Home"},       {"End", "End", "Ende", "End"},
      {"PgUp", "PgUp", "Bild↑", "PgUp"},   {"PgDn", "PgDn", "Bild↓", "PgDn"},      {"PrtSc", "PrtSc", "Druck", "PrtSc"},
      {"Ctrl", "Ctrl", "Strg", "Ctrl"},    {"Shift", "Shift", "Umschalt", "Shift"}, {"Esc", "Esc", "Esc", "Esc"},
      {"F5", "F5", "F5", "F5"},            {"←", "Left arrow", "Pfeil nach links", "Sol ok"},
      {"⌫", "Backspace", "Rücktaste", "Backspace"},
      {"Ctrl+Alt+Del", "Ctrl+Alt+Del", "Strg+Alt+Entf", "Ctrl+Alt+Del"},
  };
  std::set<QString> named;
  for (const Row& r : rows) {
    const auto& keys = specialKeys();
    auto it = std::find_if(keys.begin(), keys.end(), [&](const SpecialKey& k) { return k.label == QString::fromUtf8(r.label); });
    ASSERT_NE(it, keys.end()) << r.label;
    EXPECT_EQ(spokenKeyName(*it, QStringLiteral("en")), QString::fromUtf8(r.en)) << r.label;
    EXPECT_EQ(spokenKeyName(*it, QStringLiteral("de")), QString::fromUtf8(r.de)) << r.label;
    EXPECT_EQ(spokenKeyName(*it, QStringLiteral("tr")), QString::fromUtf8(r.tr)) << r.label;
  }
  // The bar's buttons carry them, and follow a change of language.
  Window w("de");
  std::set<int> latched{kHidLeftCtrl};
  auto* bar = w.add(new SpecialKeysBar([](const SpecialKey&) {}, [&](int u) { return latched.count(u) > 0; }));
  bar->resize(300, bar->height());
  auto key = [&](const char* label) { return live(bar, QStringLiteral("key_") + QString::fromUtf8(label)); };
  EXPECT_EQ(spokenName(key("Del")), QStringLiteral("Entf"));
  EXPECT_EQ(spokenName(key("Home")), QStringLiteral("Pos1"));
  EXPECT_EQ(spokenName(bar->findChild<QWidget*>(QStringLiteral("special_keys_left"))), S("de").t("keys_scroll_left"));
  S::setLanguage(QStringLiteral("tr"));
  bar->retranslate();
  EXPECT_EQ(spokenName(key("Home")), QStringLiteral("Home"));
  EXPECT_EQ(spokenName(bar->findChild<QWidget*>(QStringLiteral("special_keys_left"))), S("tr").t("keys_scroll_left"));
  EXPECT_EQ(spokenName(bar->findChild<QWidget*>(QStringLiteral("special_keys_right"))), S("tr").t("keys_scroll_right"));
  for (const QPushButton* b : bar->keys()) EXPECT_FALSE(spokenName(const_cast<QPushButton*>(b)).isEmpty());
}

// The latching modifiers are buttons that read as pressed while they hold for the next key.
TEST(Spoken, LatchedModifiersReadAsPressed) {
  Window w("en");
  std::set<int> latched;
  auto* bar = w.add(new SpecialKeysBar([](const SpecialKey&) {}, [&](int u) { return latched.count(u) > 0; }));
  const std::pair<const char*, int> modifiers[] = {{"Ctrl", kHidLeftCtrl}, {"Alt", kHidLeftAlt}, {"Shift", kHidLeftShift},
                                                   {"Win", kHidLeftGui}};
  for (const auto& [label, usage] : modifiers) {
    for (bool on : {true, false}) {
      latched = on ? std::set<int>{usage} : std::set<int>{};
      bar->refresh();
      for (const auto& [other, otherUsage] : modifiers) {
        QAccessibleInterface* a = reader(live(bar, QStringLiteral("key_") + QLatin1String(other)));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::Button) << other;
        EXPECT_TRUE(a->state().checkable) << other;
        const bool held = on && otherUsage == usage;
        EXPECT_EQ(bool(a->state().checked), held) << label << " latched " << on << ", " << other;
        EXPECT_EQ(bool(a->state().pressed), held) << label << " latched " << on << ", " << other;
      }
    }
  }
  // A plain key is no toggle.
  EXPECT_FALSE(reader(live(bar, QStringLiteral("key_End")))->state().checkable);
}

// The session picture, the toolbar's Ctrl+Alt+Del and the keys bar's arrows by name, in the language now
// in effect and after a change of language while the session stays.
TEST(Spoken, SessionScreenNamesFollowTheLanguage) {
  Window w("de");
  w.t.sessions.open(Target::direct(QStringLiteral("127.0.0.1"), 1), QStringLiteral("x"), false);
  auto* screen = w.add(new SessionScreen(*w.t, w.t.sessions.sessions().last().id));
  struct Row {
    const char* name;
    const char* key;
  };
  const Row rows[] = {{"session_view", "remote_picture"},
                      {"ctrl_alt_del", "ctrl_alt_del"},
                      {"special_keys_left", "keys_scroll_left"},
                      {"special_keys_right", "keys_scroll_right"},
                      {"session_disconnect", "disconnect"}};
  for (const char* language : {"de", "tr", "en"}) {
    if (QString::fromLatin1(language) != S::of().language()) {
      S::setLanguage(QString::fromLatin1(language));
      QEvent change(QEvent::LanguageChange);
      QCoreApplication::sendEvent(screen, &change);
      settle();
    }
    const S s(QString::fromLatin1(language));
    for (const Row& r : rows)
      EXPECT_EQ(spokenName(screen->findChild<QWidget*>(QLatin1String(r.name))), s.t(QLatin1String(r.key)))
          << language << "/" << r.name;
    EXPECT_EQ(spokenName(screen->findChild<QWidget*>(QStringLiteral("key_Del"))),
              spokenKeyName(specialKeys()[10], QString::fromLatin1(language)));
    // The picture's way out stays its description.
    EXPECT_EQ(reader(screen->findChild<QWidget*>(QStringLiteral("session_view")))->text(QAccessible::Description),
              s.t(QStringLiteral("toolbar_keys_hint")));
  }
  EXPECT_EQ(S("de").t("ctrl_alt_del"), QStringLiteral("Strg+Alt+Entf"));
}

// The licences page: a dialog named by what opened it, its list and its texts by name, and no row that
// reads as focused once the keyboard has left the list.
TEST(Spoken, LicencesPageIsANamedDialogWithoutAStaleFocus) {
  for (const char* language : kLanguages) {
    Window w(language);
    const S s(QString::fromLatin1(language));
    openLicencesPage(&w.win);
    settle();
    QList<ModalOverlay*> open = ModalOverlay::openIn(&w.win);
    ASSERT_EQ(open.size(), 1);
    QAccessibleInterface* dialog = reader(open.first());
    EXPECT_EQ(dialog->role(), QAccessible::Dialog);
    EXPECT_TRUE(dialog->state().modal);
    EXPECT_EQ(dialog->text(QAccessible::Name), s.t(QStringLiteral("open_source_licenses")));
    auto* list = live<QTreeWidget>(&w.win, QStringLiteral("licenses_list"));
    auto* texts = live(&w.win, QStringLiteral("licenses_text"));
    auto* close = live(&w.win, QStringLiteral("licenses_close"));
    ASSERT_TRUE(list && texts && close);
    EXPECT_EQ(spokenName(list), s.t(QStringLiteral("oss_components")));
    EXPECT_EQ(spokenName(texts), s.t(QStringLiteral("oss_texts")));

    auto focusedCells = [&] {
      QStringList out;
      QAccessibleInterface* table = reader(list);
      for (int i = 0; i < table->childCount(); ++i)
        if (QAccessibleInterface* c = table->child(i); c && c->role() != QAccessible::ColumnHeader && c->state().focused)
          out << c->text(QAccessible::Name);
      return out;
    };
    list->setFocus(Qt::TabFocusReason);
    list->setCurrentItem(list->topLevelItem(2));
    const QString third = list->topLevelItem(2)->text(0);
    EXPECT_TRUE(focusedCells().contains(third));
    // Tab on to the texts: the row stays chosen, and no cell reads as focused.
    texts->setFocus(Qt::TabFocusReason);
    settle();
    EXPECT_EQ(focusedCells(), QStringList()) << language;
    EXPECT_TRUE(list->topLevelItem(2)->isSelected());
    // Back again: the same row is current and focused.
    list->setFocus(Qt::BacktabFocusReason);
    settle();
    EXPECT_EQ(list->currentItem(), list->topLevelItem(2));
    EXPECT_TRUE(focusedCells().contains(third));
    open.first()->close();
  }
}

// Every dialog of the app's modal layer reads as a modal dialog named by its title.
TEST(Spoken, DialogsAreDialogs) {
  Window w("tr");
  const S s(QStringLiteral("tr"));
  confirmDialog(&w.win, s.t(QStringLiteral("disconnect_confirm")), QStringLiteral("vm"), s.t(QStringLiteral("disconnect")),
                QStringLiteral("link_off"), [](bool) {}, true);
  askPassword(*w.t, &w.win, Target::direct(QStringLiteral("127.0.0.1"), 1), [](std::optional<PasswordResult>) {});
  auto* panel = new HostPanel(*w.t, &w.win);
  panel->setPermanentPassword();
  settle();
  const QList<ModalOverlay*> open = ModalOverlay::openIn(&w.win);
  ASSERT_EQ(open.size(), 3);
  // The password prompt is titled with the computer it opens.
  const QString titles[] = {s.t(QStringLiteral("disconnect_confirm")), QStringLiteral("127.0.0.1:1"),
                            s.t(QStringLiteral("permanent_password"))};
  for (int i = 0; i < 3; ++i) {
    QAccessibleInterface* a = reader(open[i]);
    EXPECT_EQ(a->role(), QAccessible::Dialog) << i;
    EXPECT_TRUE(a->state().modal) << i;
    EXPECT_EQ(a->text(QAccessible::Name), titles[i]) << i;
  }
  // Field hints are what a reader says after the field's name.
  EXPECT_EQ(reader(live(&w.win, QStringLiteral("perm_pw")))->text(QAccessible::Description),
            s.t(QStringLiteral("password_too_short")));
  auto* remember = live(&w.win, QStringLiteral("remember"));
  ASSERT_NE(remember, nullptr);
  EXPECT_FALSE(reader(remember)->text(QAccessible::Description).isEmpty());
  for (int i = 2; i >= 0; --i) open[i]->close();
  // The toolkit's own file chooser holds the window while it is open, and says so; a dialog that holds
  // nothing does not.
  openSendFileDialog(&w.win, [](QStringList) {});
  settle();
  auto* chooser = w.win.findChild<QFileDialog*>();
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(reader(chooser)->role(), QAccessible::Dialog);
  EXPECT_TRUE(reader(chooser)->state().modal);
  EXPECT_EQ(reader(chooser)->text(QAccessible::Name), s.t(QStringLiteral("send_file")));
  chooser->reject();
  QDialog aside(&w.win);
  EXPECT_FALSE(reader(&aside)->state().modal);
}

// Tabs read as tabs of a strip, the one shown selected; the welcome's language tiles and the theme's
// segments as radio buttons, the chosen one checked, the segments in a group named as their row.
TEST(Spoken, TabsAndChoicesCarryTheirState) {
  Window w("de");
  const S s(QStringLiteral("de"));
  OpenSessions& sessions = w.t.sessions;
  sessions.open(Target::direct(QStringLiteral("127.0.0.1"), 1), QStringLiteral("x"), false);
  const int id = sessions.sessions().last().id;
  auto* strip = w.add(new TabStrip(*w.t, [](int) {}));
  for (std::optional<int> shown : {std::optional<int>(), std::optional<int>(id)}) {
    sessions.show(shown);
    strip->rebuild();
    settle();
    const std::pair<QString, bool> tabs[] = {{QStringLiteral("tab_home"), !shown},
                                             {QStringLiteral("tab_%1").arg(id), bool(shown)}};
    for (const auto& [name, selected] : tabs) {
      QAccessibleInterface* a = reader(live(strip, name));
      ASSERT_NE(a, nullptr) << name.toStdString();
      EXPECT_EQ(a->role(), QAccessible::PageTab);
      EXPECT_EQ(a->parent()->role(), QAccessible::PageTabList);
      EXPECT_TRUE(a->state().selectable);
      EXPECT_EQ(bool(a->state().selected), selected) << name.toStdString();
    }
  }
  EXPECT_EQ(spokenName(live(strip, QStringLiteral("tab_home"))), s.t(QStringLiteral("nav_home")));
  strip->hide();

  auto* screen = w.add(new SettingsScreen(*w.t, &w.win));
  QWidget* theme = live(screen, QStringLiteral("theme"));
  ASSERT_NE(theme, nullptr);
  EXPECT_EQ(reader(theme)->role(), QAccessible::Grouping);
  EXPECT_EQ(spokenName(theme), s.t(QStringLiteral("appearance")));
  for (const char* value : {"system", "light", "dark"}) {
    QAccessibleInterface* a = reader(live(theme, QStringLiteral("theme_") + QLatin1String(value)));
    EXPECT_EQ(a->role(), QAccessible::RadioButton) << value;
    EXPECT_EQ(a->text(QAccessible::Name), s.t(QStringLiteral("theme_") + QLatin1String(value)));
    EXPECT_EQ(bool(a->state().checked), w.t.settings->theme() == QLatin1String(value)) << value;
  }
  screen->hide();

  auto* welcome = w.add(new WelcomeScreen(*w.t, [] {}));
  for (const char* chosen : {"de", "tr"}) {
    if (QLatin1String(chosen) != QLatin1String("de")) QTest::mouseClick(live(welcome, QStringLiteral("welcome_lang_tr")), Qt::LeftButton);
    settle();
    for (const char* value : {"tr", "en", "de"}) {
      QAccessibleInterface* a = reader(live(welcome, QStringLiteral("welcome_lang_") + QLatin1String(value)));
      ASSERT_NE(a, nullptr) << value;
      EXPECT_EQ(a->role(), QAccessible::RadioButton);
      EXPECT_EQ(bool(a->state().checked), QLatin1String(value) == QLatin1String(chosen)) << chosen << "/" << value;
    }
  }
}

}  // namespace
}  // namespace zelk::app
