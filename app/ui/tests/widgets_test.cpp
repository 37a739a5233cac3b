#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEnterEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QPushButton>
#include <QTest>

#include "core/strings.hpp"
#include "ui/tests/ui_test_support.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/toasts.hpp"

using namespace zelk::app;

namespace {

TEST(FormatId, Table) {
  const std::pair<std::optional<QString>, QString> rows[] = {
      {std::nullopt, QStringLiteral("\u2014")},
      {QString(), QStringLiteral("\u2014")},
      {QStringLiteral("123456789"), QStringLiteral("123 456 789")},
      {QStringLiteral("000000001"), QStringLiteral("000 000 001")},
      {QStringLiteral("12345678"), QStringLiteral("12345678")},
      {QStringLiteral("12345678a"), QStringLiteral("12345678a")},
      {QStringLiteral("1234567890"), QStringLiteral("1234567890")},
      {QStringLiteral("host:2111"), QStringLiteral("host:2111")},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(formatId(in), out) << in.value_or("(none)").toStdString();
}

TEST(AgoText, Table) {
  const S en("en");
  const QDateTime now = QDateTime::fromString("2026-03-01T12:00:00", Qt::ISODate);
  const std::pair<qint64, const char*> rows[] = {
      {0, "just now"},         {59, "just now"},          {60, "1 min ago"},
      {59 * 60 + 59, "59 min ago"}, {3600, "1 h ago"},     {23 * 3600 + 59 * 60, "23 h ago"},
      {24 * 3600, "1 days ago"},    {3 * 86400 + 5, "3 days ago"}, {-5 * 60, "just now"},
  };
  for (const auto& [secs, text] : rows) EXPECT_EQ(agoText(en, now.addSecs(-secs), now), text) << secs;
  EXPECT_EQ(agoText(S("tr"), now.addSecs(-120), now), "2 dk önce");
  EXPECT_EQ(agoText(S("de"), now.addSecs(-7200), now), "vor 2 Std.");
}

TEST(Toast, DurationsReplacementAndNoContext) {
  zelk::app::testing::uiApp();
  S::setLanguage("en");
  QWidget win;
  win.resize(900, 600);
  auto* child = new QWidget(&win);
  win.show();

  showToast(child, "failed", ToastKind::error);
  Toast* first = Toast::shownIn(child);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->durationMs(), 4500);
  EXPECT_EQ(first->width(), 440);
  EXPECT_EQ(first->geometry().bottom(), 600 - 16 - 1);

  showToast(child, "done", ToastKind::success);
  Toast* second = Toast::shownIn(child);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->message(), "done");
  EXPECT_EQ(second->durationMs(), 2600);
  EXPECT_FALSE(first->isVisible());

  showToast(child, "later", ToastKind::info, 8000);
  EXPECT_EQ(Toast::shownIn(child)->durationMs(), 8000);

  // A narrow window: as wide as the window less the margins.
  win.resize(500, 600);
  showToast(child, "narrow", ToastKind::warning);
  EXPECT_EQ(Toast::shownIn(child)->width(), 500 - 32);

  showToast(nullptr, "nowhere", ToastKind::info);  // no host: nothing happens

  // A bar along the bottom that keeps toasts clear: the toast stands above it while it is shown, and
  // goes back down once it is hidden.
  auto* bar = new QWidget(child);
  bar->setProperty(kKeepsToastsClear, true);
  child->setGeometry(win.rect());
  bar->setGeometry(0, 600 - 90, 500, 90);
  bar->show();
  showToast(child, "Clipboard sent.", ToastKind::success);
  Toast* above = Toast::shownIn(child);
  ASSERT_TRUE(above);
  const QRect barRect(bar->mapTo(&win, QPoint()), bar->size());
  EXPECT_FALSE(above->geometry().intersects(barRect)) << above->geometry().bottom() << " " << barRect.top();
  bar->hide();
  EXPECT_EQ(above->geometry().bottom(), 600 - 16 - 1);
  bar->show();
  EXPECT_FALSE(above->geometry().intersects(barRect));
  delete bar;

  copyWithToast(child, "123 456 789");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "123 456 789");
  EXPECT_EQ(Toast::shownIn(child)->message(), "Copied");
  EXPECT_EQ(Toast::shownIn(child)->kind(), ToastKind::success);
}

TEST(ConfirmDialog, AnswersTrueOnlyForConfirm) {
  zelk::app::testing::uiApp();
  QWidget win;
  win.resize(800, 600);
  win.show();
  enum class How { confirm, cancel, outside, escape };
  for (How how : {How::confirm, How::cancel, How::outside, How::escape}) {
    std::vector<bool> answers;
    confirmDialog(&win, "Remove?", "Really", "Remove", "delete", [&](bool v) { answers.push_back(v); }, true);
    auto open = ModalOverlay::openIn(&win);
    ASSERT_EQ(open.size(), 1);
    auto* ok = win.findChild<QPushButton*>("confirm_ok");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->property("danger").toBool());
    switch (how) {
      case How::confirm: QTest::mouseClick(ok, Qt::LeftButton); break;
      case How::cancel: QTest::mouseClick(win.findChild<QPushButton*>("confirm_cancel"), Qt::LeftButton); break;
      case How::outside: QTest::mouseClick(open[0], Qt::LeftButton, {}, QPoint(5, 5)); break;
      case How::escape: QTest::keyClick(open[0]->focusWidget() ? open[0]->focusWidget() : open[0], Qt::Key_Escape); break;
    }
    ASSERT_EQ(answers.size(), 1u) << int(how);
    EXPECT_EQ(answers[0], how == How::confirm) << int(how);
    EXPECT_TRUE(ModalOverlay::openIn(&win).isEmpty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // A click on the dialog itself is not a click outside.
  bool answered = false;
  confirmDialog(&win, "T", "M", "OK", "info", [&](bool) { answered = true; });
  auto* panel = ModalOverlay::openIn(&win).at(0)->panel();
  QTest::mouseClick(panel, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_FALSE(answered);
  ModalOverlay::openIn(&win).at(0)->dismiss();
  EXPECT_TRUE(answered);
}

// A control behind the dialogs that takes the keyboard, as the session's picture does, and keeps every key
// it is given.
struct KeyTaker : QWidget {
  QStringList keys;
  KeyTaker() { setFocusPolicy(Qt::StrongFocus); }
  void keyPressEvent(QKeyEvent* e) override {
    keys << QKeySequence(e->key()).toString();
    e->accept();
  }
};

// A dialog keeps the keyboard: Tab and Shift+Tab go round its controls, Enter takes the focused or else
// the default button, Escape cancels, a widget behind that takes the focus loses it again, and no key
// reaches what is behind; once closed, the keyboard is back where it was.
TEST(ConfirmDialog, KeepsTheKeyboard) {
  zelk::app::testing::uiApp();
  S::setLanguage("en");
  QWidget win;
  win.resize(800, 600);
  auto* lay = new QVBoxLayout(&win);
  auto* behind = new KeyTaker;
  lay->addWidget(behind, 1);
  auto* card = new QPushButton("card");  // a control after the dialog's in the window's Tab order
  lay->addWidget(card);
  win.show();
  win.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&win));
  behind->setFocus();
  // Keys go where a keyboard's would: to the window's focused widget.
  auto press = [&](int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QWidget* to = QApplication::focusWidget();
    ASSERT_TRUE(to);
    QTest::keyClick(to, Qt::Key(key), mods);
  };

  std::vector<bool> answers;
  confirmDialog(behind, "Disconnect?", "DESK-01", "Disconnect", "link_off", [&](bool v) { answers.push_back(v); }, true);
  auto* cancel = win.findChild<QPushButton*>("confirm_cancel");
  auto* ok = win.findChild<QPushButton*>("confirm_ok");
  ASSERT_TRUE(cancel && ok);
  // A danger question starts on Cancel.
  EXPECT_EQ(QApplication::focusWidget(), cancel);
  auto* ring = win.findChild<QWidget*>("dialog_focus_ring");
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->isVisible() &&
              ring->geometry().contains(QRect(cancel->mapTo(ring->parentWidget(), QPoint()), cancel->size())));
  const std::pair<int, QPushButton*> steps[] = {{Qt::Key_Tab, ok}, {Qt::Key_Tab, cancel}, {Qt::Key_Tab, ok},
                                                {Qt::Key_Backtab, cancel}, {Qt::Key_Backtab, ok}};
  for (const auto& [key, expected] : steps) {
    press(key);
    EXPECT_EQ(QApplication::focusWidget(), expected) << QKeySequence(key).toString().toStdString();
  }
  press(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), cancel);
  press(Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), ok);
  EXPECT_TRUE(ring->geometry().contains(QRect(ok->mapTo(ring->parentWidget(), QPoint()), ok->size())));
  for (int key : {Qt::Key_Z, Qt::Key_K, Qt::Key_W, Qt::Key_Left, Qt::Key_F5}) press(key);
  // Something behind takes the focus (a screen that focuses itself when shown): it goes back.
  behind->setFocus();
  EXPECT_TRUE(ModalOverlay::openIn(&win).at(0)->isAncestorOf(QApplication::focusWidget()));
  press(Qt::Key_Q);
  EXPECT_TRUE(behind->keys.isEmpty()) << behind->keys.join(' ').toStdString();
  EXPECT_TRUE(answers.empty());
  // Enter on the focused Cancel is Cancel's.
  cancel->setFocus();
  press(Qt::Key_Return);
  ASSERT_EQ(answers, std::vector<bool>{false});
  EXPECT_EQ(QApplication::focusWidget(), behind) << "back where it was";
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  // Enter from anywhere else in the dialog takes the default button; Escape cancels.
  for (int key : {Qt::Key_Enter, Qt::Key_Escape}) {
    answers.clear();
    confirmDialog(behind, "T", "M", "OK", "info", [&](bool v) { answers.push_back(v); });
    ModalOverlay::openIn(&win).at(0)->setFocus();
    press(key);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], key == Qt::Key_Enter);
    EXPECT_TRUE(ModalOverlay::openIn(&win).isEmpty());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // A form: Return in its field submits once, through the confirm button.
  int submits = 0;
  auto* panel = new DialogPanel("edit", Qt::blue, "Rename");
  auto* field = new QLineEdit;
  panel->content()->addWidget(field);
  const DialogButtons buttons = panel->addCancelAndConfirm("Save", "f_cancel", "f_ok");
  ModalOverlay* form = openFormDialog(behind, panel, buttons, field, [&](ModalOverlay*) { ++submits; });
  EXPECT_EQ(QApplication::focusWidget(), field);
  press(Qt::Key_A);
  EXPECT_EQ(field->text(), "a");
  press(Qt::Key_Return);
  EXPECT_EQ(submits, 1);
  press(Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), buttons.cancel);
  press(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), field);
  form->close();
  EXPECT_TRUE(behind->keys.isEmpty()) << behind->keys.join(' ').toStdString();
  EXPECT_EQ(QApplication::focusWidget(), behind);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(SettingRow, NarrowWindowMovesADropDownButNotASwitch) {
  zelk::app::testing::uiApp();
  QWidget win;
  win.resize(500, 400);
  auto* box = new SelectBox(1, {{1, "One"}, {2, "Two"}}, [](const QVariant&) {});
  auto* sw = new Switch;
  auto* withBox = new SettingRow("language", "Language", "", box, {}, &win);
  auto* withSwitch = new SettingRow("power", "Start", "sub", sw, {}, &win);
  // A plain icon (the chevron of a row that opens a page) stays at the right too.
  auto* withChevron = new SettingRow("gavel", "Licences", "", new IconView("chevron_right", 22, Qt::gray), [] {}, &win);
  win.show();
  withBox->applyWidth(win.width());
  withSwitch->applyWidth(win.width());
  withChevron->applyWidth(win.width());
  EXPECT_TRUE(withBox->trailingBelow());
  EXPECT_FALSE(withSwitch->trailingBelow());
  EXPECT_FALSE(withChevron->trailingBelow());
  withBox->applyWidth(520);
  EXPECT_FALSE(withBox->trailingBelow());
}

TEST(SelectBox, ReportsOnlyChosenValues) {
  zelk::app::testing::uiApp();
  std::vector<QVariant> got;
  SelectBox box(QString("b"), {{QString("a"), "A"}, {QString("b"), "B"}},
                [&](const QVariant& v) { got.push_back(v); });
  EXPECT_EQ(box.currentText(), "B");
  EXPECT_EQ(box.height(), 40);
  emit box.activated(-1);
  EXPECT_TRUE(got.empty());
  emit box.activated(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].toString(), "a");
}

// The pulse runs while the flag is set and the dot is shown: a page hidden behind another pauses it.
TEST(StatusDot, PulseRunsWithTheFlagWhileShown) {
  zelk::app::testing::uiApp();
  QWidget page;
  auto* dot = new StatusDot(Qt::red, 10, true, &page);
  EXPECT_TRUE(dot->pulsing());
  EXPECT_FALSE(dot->animating()) << "never shown";
  page.show();
  EXPECT_TRUE(dot->animating());
  page.hide();
  EXPECT_TRUE(dot->pulsing());
  EXPECT_FALSE(dot->animating()) << "hidden with its page";
  page.show();
  EXPECT_TRUE(dot->animating());
  dot->setPulse(false);
  EXPECT_FALSE(dot->pulsing());
  EXPECT_FALSE(dot->animating());
  page.hide();
  dot->setPulse(true);
  EXPECT_FALSE(dot->animating());
  page.show();
  EXPECT_TRUE(dot->animating());
}

// The shared hover state follows the pointer in and out.
TEST(Hoverable, FollowsThePointer) {
  zelk::app::testing::uiApp();
  IconButton b(QStringLiteral("home"), QStringLiteral("Home"));
  EXPECT_FALSE(b.hovered());
  QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
  QCoreApplication::sendEvent(&b, &enter);
  EXPECT_TRUE(b.hovered());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&b, &leave);
  EXPECT_FALSE(b.hovered());
}

TEST(PageFrame, MarginsAndCentring) {
  EXPECT_EQ(PageFrame::marginFor(719), 16);
  EXPECT_EQ(PageFrame::marginFor(720), 28);
  EXPECT_EQ(PageFrame::insetFor(1000, 1000, 1240), 28);
  EXPECT_EQ(PageFrame::insetFor(1400, 1400, 820), 290);
  EXPECT_EQ(PageFrame::insetFor(600, 600, 820), 16);
}

}  // namespace

namespace {
// Icons are ligatures of the icon font: a name must shape to one glyph of the icon's size, not to text.
TEST(Icons, NamesShapeToSingleGlyphs) {
  zelk::app::testing::uiApp();
  const QFontMetrics fm(iconFont(24));
  for (const char* name : {"home", "devices", "star_border", "more_horiz", "check_circle", "info_outline", "shield"})
    EXPECT_LE(fm.horizontalAdvance(QString::fromLatin1(name)), 26) << name;
  QImage img = iconPixmap("home", 24, Qt::black).toImage();
  int dark = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) dark += qAlpha(img.pixel(x, y)) > 128;
  EXPECT_GT(dark, 60);
}
}  // namespace

#include <QVBoxLayout>

#include "ui/views/theme.hpp"

namespace {
// Every shared view once, in both variants, for the screenshots.
TEST(SharedViews, Gallery) {
  auto& app = zelk::app::testing::uiApp();
  S::setLanguage("en");
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    applyTheme(app, buildTheme(b));
    QWidget win;
    win.resize(900, 1000);
    auto* outer = new QVBoxLayout(&win);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* page = new PageFrame(820);
    outer->addWidget(page);
    auto* head = new QWidget;
    auto* hh = new QHBoxLayout(head);
    hh->addWidget(new ZelkMark(40));
    hh->addWidget(new PanelIcon("devices"));
    hh->addWidget(new Pill("Connected", "circle", QColor::fromRgba(Brand::green)));
    hh->addWidget(new Pill("Muted", "schedule"));
    hh->addWidget(new StatusDot(QColor::fromRgba(Brand::amber), 10, false));
    hh->addStretch(1);
    page->addSection(head);
    page->addSection(new SectionTitle("Section title", 3, makeButton(ButtonKind::text, "Action", "grid_view")));
    for (ToastKind k : {ToastKind::info, ToastKind::success, ToastKind::warning, ToastKind::error})
      page->addSection(new MessageBanner("A banner message that is long enough to show how it wraps onto a second line "
                                   "when the page is narrow.",
                                   k));
    auto* sw = new Switch;
    sw->setChecked(true);
    page->addSection(new SettingsGroup(
        "Settings group",
        {new SettingRow("language", "Language", "The language of the app", new SelectBox(1, {{1, "English"}, {2, "Türkçe"}}, {})),
         new SettingRow("power_settings_new", "Start with the system", "", sw),
         new SettingRow("info_outline", "About", "Version 1.0.3", nullptr, [] {})}));
    auto* buttons = new QWidget;
    auto* bh = new QHBoxLayout(buttons);
    bh->addWidget(makeButton(ButtonKind::filled, "Filled", "arrow_forward"));
    bh->addWidget(makeButton(ButtonKind::outlined, "Outlined"));
    bh->addWidget(makeButton(ButtonKind::text, "Text"));
    auto* danger = makeButton(ButtonKind::filled, "Danger");
    danger->setProperty("danger", true);
    bh->addWidget(danger);
    bh->addStretch(1);
    page->addSection(buttons);
    page->addSection(new EmptyState("search_off", "Nothing here", "An empty state with its message and an action.",
                                    makeButton(ButtonKind::filled, "Do something")));
    win.show();
    QCoreApplication::processEvents();
    showToast(&win, "Copied", ToastKind::success);
    QCoreApplication::processEvents();
    zelk::app::testing::screenshot(win, QStringLiteral("shared_views_") + (b == Brightness::dark ? "dark" : "light"));
  }
  applyTheme(app, buildTheme(Brightness::light));
}
}  // namespace
