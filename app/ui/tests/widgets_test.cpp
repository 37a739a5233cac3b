#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QEnterEvent>
#include <QLabel>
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

TEST(StatusDot, PulseStartsAndStopsWithTheFlag) {
  zelk::app::testing::uiApp();
  StatusDot dot(Qt::red, 10, false);
  EXPECT_FALSE(dot.pulsing());
  dot.setPulse(true);
  EXPECT_TRUE(dot.pulsing());
  dot.setPulse(false);
  EXPECT_FALSE(dot.pulsing());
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
