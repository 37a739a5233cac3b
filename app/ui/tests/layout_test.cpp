// Layout and look of the shared views as the user sees them: overlays that follow their content, banners
// with their tint, disabled controls that look disabled, row icons beside their titles, danger menu items,
// and every text's contrast on its background in both themes.
#include <gtest/gtest.h>

#include <functional>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QTest>
#include <QToolTip>
#include <cmath>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/strings.hpp"
#include "ui/tests/ui_test_support.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/icons.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/page_views.hpp"
#include "ui/views/theme.hpp"
#include "ui/views/toasts.hpp"

using namespace zelk::app;
using zelk::app::testing::inkAndBackground;

namespace {

void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// Widgets rendered as the screen would show them.
QImage shot(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

class Look : public ::testing::TestWithParam<Brightness> {
 protected:
  void SetUp() override {
    S::setLanguage("en");
    applyTheme(zelk::app::testing::uiApp(), buildTheme(GetParam()));
  }
  void TearDown() override { applyTheme(zelk::app::testing::uiApp(), buildTheme(Brightness::light)); }
};

// A form dialog whose error line appears after a bad submit: the panel grows around it, so the line
// sits under the field and above the buttons, and the title keeps no empty space around it.
TEST_P(Look, DialogGrowsWithItsErrorLine) {
  QWidget win;
  win.resize(900, 640);
  win.show();
  auto* panel = new DialogPanel("dns", QColor::fromRgba(Brand::blue), "Server address");
  auto* field = new QLineEdit("https://example.org");
  field->setFixedWidth(420);
  auto* error = makeLabel(QString(), TextStyle::bodySmall, false, "server_error");
  error->setProperty("errorText", true);
  error->hide();
  panel->content()->addWidget(field);
  panel->content()->addWidget(error);
  const DialogButtons buttons = panel->addCancelAndConfirm("Save", "cancel", "save");
  openFormDialog(&win, panel, buttons, field, [error](ModalOverlay*) {
    error->setText("The address must start with ws:// or wss://. A longer explanation that wraps onto a second line.");
    error->show();
  });
  settle();
  const int before = panel->height();
  zelk::app::testing::click(buttons.confirm);
  settle();
  ASSERT_TRUE(error->isVisible());
  EXPECT_GE(panel->height(), before + error->height());
  EXPECT_GE(error->geometry().top(), field->geometry().bottom());
  EXPECT_LE(error->geometry().bottom(), buttons.confirm->geometry().top());
  EXPECT_GE(error->height(), error->heightForWidth(error->width()));
  EXPECT_TRUE(panel->rect().contains(buttons.confirm->geometry()));
}

TEST_P(Look, FixedWidthDialogHasNoGapsAroundItsTitle) {
  QWidget win;
  win.resize(900, 700);
  win.show();
  auto* panel = new DialogPanel("vpn_key", QColor::fromRgba(Brand::blue), "Unattended access password");
  panel->setFixedWidth(380);
  panel->content()->addWidget(makeLabel("With a permanent password you can connect to this computer even when "
                                        "nobody is at it.",
                                        TextStyle::bodySmall, true));
  auto* field = new QLineEdit;
  panel->content()->addWidget(field);
  const DialogButtons buttons = panel->addCancelAndConfirm("Save", "cancel", "save");
  openFormDialog(&win, panel, buttons, field, [](ModalOverlay*) {});
  settle();
  auto* title = panel->findChild<QLabel*>("dialog_title");
  ASSERT_TRUE(title);
  EXPECT_LE(title->height(), title->heightForWidth(title->width()) + 2);
  EXPECT_LE(panel->height(), panel->heightForWidth(panel->width()) + 2);
}

// A banner keeps its tint and border whatever name the screen gives it.
TEST_P(Look, RenamedBannerKeepsItsTint) {
  QWidget win;
  win.resize(600, 200);
  auto* v = new QVBoxLayout(&win);
  auto* banner = new MessageBanner("Never give your ID and password to someone who calls you.", ToastKind::warning);
  banner->setObjectName("scam_warning");
  v->addWidget(banner);
  win.show();
  settle();
  const QImage img = shot(&win);
  const QRect g = banner->geometry();
  const QColor page = img.pixelColor(g.left() - 4, g.center().y());
  const QColor inside = img.pixelColor(g.right() - 6, g.center().y());
  const QColor border = img.pixelColor(g.right(), g.center().y());
  EXPECT_NE(inside.name().toStdString(), page.name().toStdString());
  EXPECT_NE(border.name().toStdString(), page.name().toStdString());
  // Amber: more red than blue, both inside and on the border.
  EXPECT_GT(inside.red() - page.red(), inside.blue() - page.blue());
  EXPECT_GT(border.red() - page.red(), border.blue() - page.blue());
}

// Disabled controls are drawn differently from enabled ones (the copy button with no ID to copy).
TEST_P(Look, DisabledControlsLookDisabled) {
  struct Made {
    const char* name;
    std::function<QWidget*()> make;
  } controls[] = {
      {"icon button", [] { return new IconButton("content_copy", "Copy"); }},
      {"filled", [] { return makeButton(ButtonKind::filled, "Save"); }},
      {"outlined", [] { return makeButton(ButtonKind::outlined, "Install", "admin_panel_settings"); }},
      {"text", [] { return makeButton(ButtonKind::text, "Refresh"); }},
      {"tonal", [] { return makeTonalButton("Download"); }},
      {"switch", [] { return new Switch; }},
      {"check box", [] { return new QCheckBox("Remember password"); }},
  };
  for (const Made& m : controls) {
    SCOPED_TRACE(m.name);
    QWidget win;
    auto* h = new QHBoxLayout(&win);
    QWidget* on = m.make();
    QWidget* off = m.make();
    off->setEnabled(false);
    h->addWidget(on);
    h->addWidget(off);
    win.show();
    settle();
    ASSERT_EQ(on->size(), off->size());
    EXPECT_TRUE(shot(on) != shot(off));
  }
  // A disabled filled button loses the brand blue.
  auto* b = makeButton(ButtonKind::filled, "Save");
  b->setEnabled(false);
  b->resize(120, 44);
  b->ensurePolished();
  EXPECT_NE(shot(b).pixelColor(6, 22).name().toStdString(), QColor::fromRgba(Brand::blue).name().toStdString());
  delete b;
}

// A row's icon and texts stand in the middle of the row, however tall the trailing control is; a title
// and its subtitle keep together.
TEST_P(Look, RowIconAndTextsCentred) {
  for (const char* subtitle : {"", "Give this ID and password to the person who will connect."}) {
    SCOPED_TRACE(subtitle);
    QWidget win;
    win.resize(900, 200);
    auto* v = new QVBoxLayout(&win);
    auto* row = new SettingRow("language", "Language", subtitle, makeButton(ButtonKind::filled, "Change"));
    row->setMinimumHeight(90);  // a trailing control taller than the texts
    v->addWidget(row);
    v->addStretch(1);
    win.show();
    settle();
    IconView* icon = nullptr;
    for (QWidget* w : row->findChildren<QWidget*>())
      if (auto* iv = dynamic_cast<IconView*>(w)) icon = iv;
    const QList<QLabel*> labels = row->findChildren<QLabel*>();
    ASSERT_TRUE(icon && !labels.isEmpty());
    // The lines of text, from the top of the first label's text to the bottom of the last one's.
    const QRect first(labels.first()->mapTo(row, QPoint(0, 0)), labels.first()->size());
    const QRect last(labels.last()->mapTo(row, QPoint(0, 0)), labels.last()->size());
    const int textTop = first.top() + (first.height() - labels.first()->heightForWidth(first.width())) / 2;
    const int textBottom = last.bottom() - (last.height() - labels.last()->heightForWidth(last.width())) / 2;
    const int iconMiddle = icon->mapTo(row, icon->rect().center()).y();
    EXPECT_NEAR(iconMiddle, (textTop + textBottom) / 2, 2);
    EXPECT_NEAR((textTop + textBottom) / 2, row->height() / 2, 2);
    if (labels.size() == 2) {
      EXPECT_LE(last.top() - first.bottom(), 4);
    }
  }
}

// An action marked as danger shows its text in danger red; the others do not.
TEST_P(Look, DangerMenuItemIsRed) {
  AppMenu menu;
  menu.addAction(makeIcon("login", 18, Qt::gray), "Connect");
  QAction* remove = menu.addAction(makeIcon("delete_outline", 18, QColor::fromRgba(Brand::red)), "Remove from board");
  remove->setProperty("danger", true);
  menu.ensurePolished();
  menu.adjustSize();
  const QImage img = shot(&menu);
  auto redInk = [&](QAction* a) {
    // The text only: right of the icon column.
    const QRect r = menu.actionGeometry(a).adjusted(40, 0, 0, 0);
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor c = img.pixelColor(x, y);
        n += c.red() > 150 && c.red() - c.green() > 60 && c.red() - c.blue() > 50;
      }
    return n;
  };
  EXPECT_GT(redInk(remove), 20);
  EXPECT_EQ(redInk(menu.actions().first()), 0);
}

// A drop-down box's list looks like the app's menus: rounded corners, the surface colour, rows as tall
// as a menu's.
TEST_P(Look, SelectListLooksLikeTheMenus) {
  QWidget win;
  win.resize(500, 300);
  auto* v = new QVBoxLayout(&win);
  auto* box = new SelectBox(QString("en"), {{QString("tr"), "Türkçe"}, {QString("en"), "English"}, {QString("de"), "Deutsch"}},
                            [](const QVariant&) {});
  v->addWidget(box);
  v->addStretch(1);
  win.show();
  settle();
  box->showPopup();
  settle();
  QWidget* popup = box->view()->window();
  ASSERT_NE(popup, &win);
  ASSERT_TRUE(popup->isVisible());
  const QRegion mask = popup->mask();
  ASSERT_FALSE(mask.isEmpty()) << "square list";
  EXPECT_FALSE(mask.contains(QPoint(1, 1)));
  EXPECT_FALSE(mask.contains(QPoint(popup->width() - 2, popup->height() - 2)));
  EXPECT_TRUE(mask.contains(popup->rect().center()));

  AppMenu menu;
  QAction* item = menu.addAction("English");
  menu.ensurePolished();
  menu.adjustSize();
  const int row = box->view()->visualRect(box->model()->index(1, 0)).height();
  EXPECT_NEAR(row, menu.actionGeometry(item).height(), 4);
  // The list in the surface colour; the chosen row highlighted inside it with room at the sides, as a
  // menu's row is.
  const QImage img = shot(popup);
  const std::string surface = Theme::current().colors.surface.name().toStdString();
  const QRect chosen(box->view()->viewport()->mapTo(popup, box->view()->visualRect(box->model()->index(1, 0)).topLeft()),
                     box->view()->visualRect(box->model()->index(1, 0)).size());
  EXPECT_EQ(img.pixelColor(popup->width() / 2, 3).name().toStdString(), surface);
  EXPECT_EQ(img.pixelColor(chosen.left() + 2, chosen.center().y()).name().toStdString(), surface);
  EXPECT_NE(img.pixelColor(chosen.center()).name().toStdString(), surface);
  box->hidePopup();
}

// A tooltip is as readable as the app's other texts (at least 4.5:1) wherever it is shown: over a plain
// control, a label with a colour of its own (a muted tab label), and a widget whose parent sets a colour
// for all its children (the title bar's name); shown fresh, and moved on from one to the next.
TEST_P(Look, TooltipsAreReadable) {
  QWidget win;
  win.resize(600, 200);
  auto* h = new QHBoxLayout(&win);
  auto* button = makeButton(ButtonKind::outlined, "Send");
  auto* muted = new QLabel("DESK-01");
  muted->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(Theme::current().colors.muted.name()));
  auto* band = new QWidget;
  band->setStyleSheet("color: rgba(255,255,255,200); font-size: 12px;");
  auto* inBand = new QLabel("Ready", band);
  for (QWidget* w : {static_cast<QWidget*>(button), static_cast<QWidget*>(muted), band}) h->addWidget(w);
  win.show();
  settle();
  for (QWidget* owner : {static_cast<QWidget*>(button), static_cast<QWidget*>(muted), static_cast<QWidget*>(inBand)}) {
    SCOPED_TRACE(owner->metaObject()->className());
    QToolTip::showText(owner->mapToGlobal(QPoint(2, 2)), "Ctrl+Alt+Del", owner);
    settle();
    QLabel* tip = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible()) tip = qobject_cast<QLabel*>(w);
    ASSERT_TRUE(tip);
    const QColor text = tip->palette().color(tip->foregroundRole());
    const QColor back = tip->palette().color(tip->backgroundRole());
    EXPECT_GE(contrastRatio(text, back), 4.5) << text.name().toStdString() << " on " << back.name().toStdString();
    // The next one without hiding this: the label is reused.
  }
  QToolTip::hideText();
  settle();
}

// Shows `w` alone on `stage`, a widget in the colour `background`, and gives it back.
QWidget* putOnStage(QWidget& stage, QWidget* w, const QColor& background) {
  stage.setObjectName("stage");
  stage.setAttribute(Qt::WA_StyledBackground);
  stage.setStyleSheet(QStringLiteral("QWidget#stage { background: %1; }").arg(background.name()));
  auto* h = new QHBoxLayout(&stage);
  h->addWidget(w);
  stage.resize(420, 80);
  stage.show();
  return w;
}

// Every kind of text the app draws reads at 4.5:1 or more on the background it stands on (disabled
// controls aside, which need not).
TEST_P(Look, EveryTextReadsAtFourAndAHalfToOne) {
  const ColorScheme& c = Theme::current().colors;
  auto label = [](const char* property) {
    auto* l = new QLabel("Connection failed: wrong password");
    if (property) l->setProperty(property, true);
    return static_cast<QWidget*>(l);
  };
  auto button = [](ButtonKind kind, const char* property = nullptr) {
    QPushButton* b = makeButton(kind, "Remove from board");
    if (property) b->setProperty(property, true);
    return static_cast<QWidget*>(b);
  };
  auto placeholder = [] {
    auto* f = new QLineEdit;
    f->setPlaceholderText("wss://signal.example.org/ws");
    f->setFocusPolicy(Qt::NoFocus);  // no text cursor among the measured pixels
    return static_cast<QWidget*>(f);
  };
  struct Row {
    const char* name;
    std::function<QWidget*()> make;
    QColor stage;  // what the text's widget stands on
  };
  const std::vector<Row> rows = {
      {"text on a card", [&] { return label(nullptr); }, c.surface},
      {"text on the page", [&] { return label(nullptr); }, c.pageBackground},
      {"muted text on a card", [&] { return label("muted"); }, c.surface},
      {"muted text on the page", [&] { return label("muted"); }, c.pageBackground},
      {"failure line on a card", [&] { return label("errorText"); }, c.surface},
      {"failure line on the page", [&] { return label("errorText"); }, c.pageBackground},
      {"failure line on a raised row", [&] { return label("errorText"); }, c.surfaceContainerHigh},
      {"text button on a card", [&] { return button(ButtonKind::text); }, c.surface},
      {"text button on the page", [&] { return button(ButtonKind::text); }, c.pageBackground},
      {"filled button", [&] { return button(ButtonKind::filled); }, c.surface},
      {"danger button", [&] { return button(ButtonKind::filled, "danger"); }, c.surface},
      {"outlined button", [&] { return button(ButtonKind::outlined); }, c.surface},
      {"tonal button", [] { return static_cast<QWidget*>(makeTonalButton("Check for updates")); }, c.surface},
      {"placeholder", placeholder, c.surface},
      {"green pill", [] { return static_cast<QWidget*>(new Pill("Active", QString(), QColor::fromRgba(Brand::green))); },
       c.surface},
      {"amber pill", [] { return static_cast<QWidget*>(new Pill("Starting", QString(), QColor::fromRgba(Brand::amber))); },
       c.surface},
      {"red pill", [] { return static_cast<QWidget*>(new Pill("Stopped", QString(), QColor::fromRgba(Brand::red))); },
       c.surface},
      {"muted pill", [] { return static_cast<QWidget*>(new Pill("5 min ago", QString())); }, c.surface},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget stage;
    QWidget* w = putOnStage(stage, row.make(), row.stage);
    settle();
    const QImage img = shot(&stage);
    // Inside the widget, clear of its rounded edge.
    const auto [ink, back] = inkAndBackground(img, QRect(w->mapTo(&stage, QPoint(0, 0)), w->size()).adjusted(3, 3, -3, -3));
    EXPECT_GE(contrastRatio(ink, back), 4.5) << ink.name().toStdString() << " on " << back.name().toStdString();
  }

  // The danger entry of a menu, right of its icon; and a toast's words.
  AppMenu menu;
  menu.addAction("Connect");
  QAction* remove = menu.addAction("Remove from board");
  remove->setProperty("danger", true);
  menu.ensurePolished();
  menu.adjustSize();
  {
    const auto [ink, back] = inkAndBackground(shot(&menu), menu.actionGeometry(remove).adjusted(12, 4, -12, -4));
    EXPECT_GE(contrastRatio(ink, back), 4.5) << "danger menu entry " << ink.name().toStdString() << " on " << back.name().toStdString();
  }
  QWidget win;
  win.resize(600, 300);
  win.show();
  showToast(&win, "The service is not running.", ToastKind::error, 60000);
  settle();
  QLabel* words = Toast::shownIn(&win)->findChild<QLabel*>("toast_text");
  ASSERT_TRUE(words);
  const QImage toast = shot(Toast::shownIn(&win));
  const auto [ink, back] = inkAndBackground(toast, QRect(words->mapTo(Toast::shownIn(&win), QPoint(0, 0)), words->size()));
  EXPECT_GE(contrastRatio(ink, back), 4.5) << "toast " << ink.name().toStdString() << " on " << back.name().toStdString();
}

// Under the pointer every kind of button and link the app has shows a fill other than its rest one, and
// its words still read at 4.5:1 on it, on each background it stands on. An unchosen choice or chip, whose
// fill barely changes on the surface, takes an edge that stands at 3:1 against its rest look.
TEST_P(Look, EveryHoverShowsAndReadsAtFourAndAHalfToOne) {
  const ColorScheme& c = Theme::current().colors;
  auto button = [](ButtonKind kind, const char* property = nullptr, bool checked = false) {
    return [=] {
      QPushButton* b = makeButton(kind, "See all");
      if (property) b->setProperty(property, true);
      b->setCheckable(checked);
      b->setChecked(checked);
      return static_cast<QWidget*>(b);
    };
  };
  auto marked = [](const char* property, bool checked) {
    return [=] {
      auto* b = new QPushButton("Dark");
      b->setProperty(property, true);
      b->setCheckable(true);
      b->setChecked(checked);
      return static_cast<QWidget*>(b);
    };
  };
  struct Row {
    const char* name;
    std::function<QWidget*()> make;
    QColor stage;
    bool edge = false;
  };
  const std::vector<Row> rows = {
      {"filled button", button(ButtonKind::filled), c.surface},
      {"danger button", button(ButtonKind::filled, "danger"), c.surface},
      {"tonal button", [] { return static_cast<QWidget*>(makeTonalButton("Enable")); }, c.surface},
      {"outlined button", button(ButtonKind::outlined), c.surface},
      {"text button on a card", button(ButtonKind::text), c.surface},
      {"text button on the page", button(ButtonKind::text), c.pageBackground},
      {"text button on a raised row", button(ButtonKind::text), c.surfaceContainerHigh},
      {"danger text button on a card", button(ButtonKind::text, "danger"), c.surface},
      {"danger text button on the page", button(ButtonKind::text, "danger"), c.pageBackground},
      {"filter chip", marked("chip", false), c.surface, true},
      {"chosen filter chip", marked("chip", true), c.surface},
      {"theme choice", marked("segment", false), c.surface, true},
      {"chosen theme choice", marked("segment", true), c.surface},
      {"icon button on a card", [] { return static_cast<QWidget*>(new IconButton("edit", "Server address")); }, c.surface},
  };
  QWidget away;  // where the pointer rests before and after
  away.resize(40, 40);
  away.move(1200, 0);
  away.show();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget stage;
    QWidget* w = putOnStage(stage, row.make(), row.stage);
    QTest::mouseMove(&away, QPoint(5, 5));
    settle();
    const QRect inner = QRect(w->mapTo(&stage, QPoint(0, 0)), w->size()).adjusted(3, 3, -3, -3);
    const QImage restShot = shot(&stage);
    const auto [restInk, rest] = inkAndBackground(restShot, inner);
    QTest::mouseMove(w, w->rect().center());
    settle();
    ASSERT_TRUE(w->underMouse());
    const QImage hoverShot = shot(&stage);
    const auto [ink, hover] = inkAndBackground(hoverShot, inner);
    if (row.edge) {
      // The most any pixel of the control changes under the pointer.
      const QRect whole = QRect(w->mapTo(&stage, QPoint(0, 0)), w->size());
      qreal most = 1;
      for (int y = whole.top(); y <= whole.bottom(); ++y)
        for (int x = whole.left(); x <= whole.right(); ++x)
          most = std::max(most, contrastRatio(restShot.pixelColor(x, y), hoverShot.pixelColor(x, y)));
      EXPECT_GE(most, 3.0) << "the hover barely shows";
      std::printf("hover %-32s edge %.2f:1\n", row.name, most);
    }
    EXPECT_NE(hover.name().toStdString(), rest.name().toStdString()) << "no change under the pointer";
    EXPECT_GE(contrastRatio(ink, hover), 4.5) << ink.name().toStdString() << " on " << hover.name().toStdString();
    std::printf("hover %-32s rest %s %.2f:1, hover %s %.2f:1\n", row.name, rest.name().toLatin1().constData(),
                contrastRatio(restInk, rest), hover.name().toLatin1().constData(), contrastRatio(ink, hover));
    QTest::mouseMove(&away, QPoint(5, 5));
  }
}

// The keyboard's focus on a button is one ring: inside it the button looks as it does unfocused (no box
// around its label); in a dialog, whose own ring stands around the button, the button itself is unchanged.
TEST_P(Look, KeyboardFocusIsOneRing) {
  QWidget win;
  win.resize(600, 200);
  auto* h = new QHBoxLayout(&win);
  auto* first = makeButton(ButtonKind::outlined, "Cancel");
  auto* second = makeButton(ButtonKind::filled, "Enable");
  h->addWidget(first);
  h->addWidget(second);
  win.show();
  win.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&win));
  first->setFocus();
  settle();
  const QImage before = shot(second);
  QTest::keyClick(first, Qt::Key_Tab);
  settle();
  ASSERT_TRUE(second->hasFocus());
  const QImage focused = shot(second);
  const QRect inner = second->rect().adjusted(5, 5, -5, -5);
  int changed = 0;
  for (int y = inner.top(); y <= inner.bottom(); ++y)
    for (int x = inner.left(); x <= inner.right(); ++x) changed += before.pixel(x, y) != focused.pixel(x, y);
  EXPECT_EQ(changed, 0) << "a mark inside the ring";
  int ring = 0;
  for (int y = 0; y < second->height(); ++y)
    for (int x = 0; x < second->width(); ++x) ring += !inner.contains(x, y) && before.pixel(x, y) != focused.pixel(x, y);
  EXPECT_GT(ring, second->width()) << "no ring";

  confirmDialog(&win, "Enable Wake-on-LAN?", "The network card's power settings will be changed.", "Enable", "power",
                [](bool) {});
  settle();
  auto* cancel = win.findChild<QPushButton*>("confirm_cancel");
  ASSERT_TRUE(cancel);
  const QImage unfocused = shot(cancel);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  settle();
  ASSERT_TRUE(cancel->hasFocus());
  EXPECT_TRUE(shot(cancel) == unfocused);
  ModalOverlay::openIn(&win).last()->dismiss();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

INSTANTIATE_TEST_SUITE_P(BothThemes, Look, ::testing::Values(Brightness::light, Brightness::dark),
                         [](const auto& info) { return info.param == Brightness::dark ? "dark" : "light"; });

}  // namespace
