// The session screen against the real agent in direct mode on the namespace's loopback. The agent
// captures and controls the Xvfb display; an X client of the test's own sits at a known place on it and
// reports the clicks, wheel turns and keys it receives. The screen itself draws offscreen, so its picture
// is not captured back. One run checks the picture, the input, the toolbar's actions and the end.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "agent_home.hpp"
#include "core/address_book.hpp"
#include "core/host_api.hpp"
#include "core/host_controller.hpp"
#include "core/open_sessions.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "core/strings.hpp"
#include "core/video.hpp"
#include "ui/home/home_nav.hpp"
#include "ui/session/session_geometry.hpp"
#include "ui/session/session_screen.hpp"
#include "ui/shell/app_context.hpp"
#include "ui/views/overlays.hpp"
#include "ui/views/theme.hpp"
#include "ui/views/toasts.hpp"
#include "page_checks.hpp"
#include "ui_test_support.hpp"
#include "x_reporter.hpp"

namespace zelk::app {
namespace {

const QRect kTarget(200, 150, 400, 300);  // the reporting window, in root pixels
const QRgb kRoot = 0x336699;
constexpr int kDirectPort = 21118;
constexpr int kApiPort = 21119;
const char* const kToken = "uiSessionTokenA1b2C3d4E5f6G7h8I9j";
const char* const kPassword = "ekran-sifresi-1";
// Longer than the status card is wide, even at 960 pixels.
const char* const kHostName = "SCREEN-TEST-PC-OF-THE-ACCOUNTING-DEPARTMENT-SECOND-FLOOR-EAST-WING-ROOM-214";

// Sized for several busy processes per core; the loop runs once before the time counts.
bool spinUntil(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  for (bool first = true; !done(); first = false) {
    if (!first && t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Closed overlays go with deleteLater, which needs this outside an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

bool near(QRgb a, QRgb b, int tol) {
  return std::abs(qRed(a) - qRed(b)) <= tol && std::abs(qGreen(a) - qGreen(b)) <= tol &&
         std::abs(qBlue(a) - qBlue(b)) <= tol;
}

QString xclip() {
  QProcess p;
  p.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
  if (!p.waitForFinished(2000)) {
    p.kill();
    p.waitForFinished();
    return {};
  }
  return QString::fromUtf8(p.readAllStandardOutput());
}

template <typename T>
T* child(QWidget* in, const QString& name) {
  return in->findChild<T*>(name);
}

QString toastText(QWidget* w) {
  Toast* t = Toast::shownIn(w);
  return t ? t->message() : QString();
}

TEST(SessionScreenHost, PictureInputToolbarAndEnd) {
  // The screen draws offscreen (so the agent does not capture it back); the agent and the reporting
  // client use the Xvfb display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // With the app's look and manners, as the app starts: the spoken names come with them.
  applyTheme(testing::uiApp(), buildTheme(Brightness::light));
  S::setLanguage(QStringLiteral("en"));
  ASSERT_TRUE(qEnvironmentVariableIsSet("DISPLAY")) << "needs with-xvfb";
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString dir = tmp.path();

  // The desktop: a second monitor on the right half, the root colour and the reporting window.
  ASSERT_EQ(QProcess::execute(QStringLiteral("xrandr"), {QStringLiteral("--setmonitor"), QStringLiteral("RIGHT"),
                                                           QStringLiteral("960/254x1080/286+960+0"), QStringLiteral("none")}),
            0);
  XReporter x(kTarget, kRoot);
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(spinUntil([&] { return x.saw(XReporter::kMapNotify); }));
  x.focus();
  ASSERT_TRUE(spinUntil([&] { return x.saw(XReporter::kFocusIn); }));

  // The agent in a temporary home with a known password, direct mode and its local API.
  testing::AgentHome agent(dir, QString::fromLatin1(kHostName));
  QDir(dir).mkpath("downloads");
  const QString agentError =
      agent.setUp(ZELK_HOST_BIN, kDirectPort, kApiPort, QString::fromLatin1(kToken), QString::fromLatin1(kPassword));
  ASSERT_TRUE(agentError.isEmpty()) << agentError.toStdString();
  testing::RunningAgent host(ZELK_HOST_BIN, agent.env, {"--user-downloads", dir + "/downloads"});
  ASSERT_TRUE(host.started());
  auto api = std::make_shared<HostApi>(kApiPort, QString::fromLatin1(kToken));
  auto hostSession = [&]() -> std::optional<QJsonValue> {
    const auto status = testing::agentStatus(*api, [](auto done) { return spinUntil(done, 20000); });
    if (!status) return std::nullopt;
    return status->value(QStringLiteral("session"));
  };
  ASSERT_TRUE(spinUntil([&] { return !host.running() || hostSession().has_value(); }, testing::kAgentAnswerMs) &&
              host.running())
      << "the agent's API did not answer";

  // The app's side: its own stores in the temporary home.
  testing::TestContext app(dir + "/app");
  AppSettings* settings = app.settings.get();
  settings->setAudio(true);
  AddressBook& book = *app.book;
  OpenSessions& open = app.sessions;
  AppContext& ctx = *app;
  const Target target = Target::direct(QStringLiteral("127.0.0.1"), kDirectPort);
  open.open(target, QString::fromLatin1(kPassword), true);
  const int tab = open.sessions().last().id;
  const Quality appQuality = settings->quality();

  QWidget window;
  window.resize(960, 540);
  auto* lay = new QVBoxLayout(&window);
  lay->setContentsMargins(0, 0, 0, 0);
  QPointer<SessionScreen> screen = new SessionScreen(ctx, tab, &window);
  lay->addWidget(screen);
  window.show();
  EXPECT_EQ(screen->objectName(), QStringLiteral("session_%1").arg(tab));
  bool closeAsked = false;
  screen->onClose = [&] { closeAsked = true; };
  RemoteSession* s = screen->session();

  // ---- connected, recorded, the picture ----
  ASSERT_TRUE(spinUntil([&] { return s->state() == SessionState::connected; }, 90000)) << int(s->state());
  EXPECT_TRUE(open.sessions().last().connected);
  EXPECT_EQ(open.sessions().last().hostName, QString::fromLatin1(kHostName));
  ASSERT_TRUE(book.find(target.target).has_value());
  QWidget* view = child<QWidget>(screen, QStringLiteral("session_view"));
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(spinUntil([&] { return s->renderer()->videoWidth() == 1920; }, 60000));
  // The view is 960 x 540: the 1920 x 1080 picture fills it at half size.
  QRgb rootSeen = 0, targetSeen = 0;
  const bool pictureOk = spinUntil([&] {
    const QImage img = screen->grab().toImage();
    rootSeen = img.pixel(750, 400);                    // bare root at (1500, 800)
    targetSeen = img.pixel(kTarget.x() / 2 + 100, kTarget.y() / 2 + 100);  // inside the white window
    return near(rootSeen, kRoot, 24) && near(targetSeen, 0xFFFFFF, 24);
  }, 60000);
  EXPECT_TRUE(pictureOk) << std::hex << rootSeen << " " << targetSeen;
  EXPECT_FALSE(child<QWidget>(screen, QStringLiteral("session_status"))->isVisible());
  EXPECT_TRUE(child<QWidget>(screen, QStringLiteral("session_toolbar"))->isVisible());

  // ---- a click lands where it was made ----
  const QPoint clickAt(450, 320);  // root pixels inside the window
  size_t from = x.mark();
  QTest::mouseClick(view, Qt::LeftButton, {}, clickAt / 2);
  ASSERT_TRUE(spinUntil([&] {
    const auto& ev = x.pump();
    for (size_t i = from; i < ev.size(); ++i)
      if (ev[i].type == XReporter::kButtonRelease && ev[i].button == 1) return true;
    return false;
  }));
  {
    const auto& ev = x.pump();
    auto press = std::find_if(ev.begin() + long(from), ev.end(), [](auto& e) { return e.type == XReporter::kButtonPress; });
    ASSERT_NE(press, ev.end());
    EXPECT_EQ(press->button, 1);
    EXPECT_LE(std::abs(press->root.x() - clickAt.x()), 2) << press->root.x();
    EXPECT_LE(std::abs(press->root.y() - clickAt.y()), 2) << press->root.y();
  }

  // ---- touch: two fingers spreading zoom in; Fit to screen shows and undoes it ----
  {
    static QPointingDevice* touch = QTest::createTouchDevice(QInputDevice::DeviceType::TouchScreen);
    EXPECT_FALSE(child<QWidget>(screen, QStringLiteral("fit_screen"))->isVisible());
    QTest::touchEvent(view, touch).press(0, QPoint(430, 270)).press(1, QPoint(530, 270));
    for (int step = 1; step <= 10; ++step)
      QTest::touchEvent(view, touch).move(0, QPoint(430 - 10 * step, 270)).move(1, QPoint(530 + 10 * step, 270));
    QTest::touchEvent(view, touch).release(0, QPoint(330, 270)).release(1, QPoint(630, 270));
    EXPECT_GT(screen->geometry().zoom(), 2.0);
    auto* fit = child<QAbstractButton>(screen, QStringLiteral("fit_screen"));
    EXPECT_TRUE(fit->isVisible());
    QTest::mouseClick(fit, Qt::LeftButton);
    EXPECT_EQ(screen->geometry().zoom(), 1.0);
    EXPECT_FALSE(fit->isVisible());
  }

  // ---- the wheel: one notch towards the user scrolls down (X button 5) ----
  from = x.mark();
  {
    QWheelEvent wheel(QPointF(clickAt / 2), view->mapToGlobal(QPointF(clickAt / 2)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view, &wheel);
  }
  EXPECT_TRUE(spinUntil([&] {
    const auto& ev = x.pump();
    for (size_t i = from; i < ev.size(); ++i)
      if (ev[i].type == XReporter::kButtonPress && ev[i].button == 5) return true;
    return false;
  })) << "no wheel-down button";

  // ---- a key combination from the hardware keyboard: Shift+Q by scan codes ----
  auto key = [&](QEvent::Type t, int qtKey, quint32 scan, Qt::KeyboardModifiers mods) {
    QKeyEvent e(t, qtKey, mods, scan, 0, 0);
    QCoreApplication::sendEvent(view, &e);
    return e.isAccepted();
  };
  from = x.mark();
  EXPECT_TRUE(key(QEvent::KeyPress, Qt::Key_Shift, 50, Qt::ShiftModifier));
  key(QEvent::KeyPress, Qt::Key_Q, 24, Qt::ShiftModifier);
  key(QEvent::KeyRelease, Qt::Key_Q, 24, Qt::ShiftModifier);
  key(QEvent::KeyRelease, Qt::Key_Shift, 50, Qt::NoModifier);
  EXPECT_TRUE(spinUntil([&] { return x.keysSince(from).size() >= 2; }));
  EXPECT_EQ(x.keysSince(from), (std::vector<std::string>{"Shift_L", "Q"}));

  // ---- Ctrl+Alt+Home hands the keyboard to the toolbar, with its ring: the remote computer has seen the
  // Ctrl and Alt that came before the Home, and sees nothing typed on the toolbar; Tab goes along the
  // toolbar; Escape gives the keyboard back to the picture, and the next key is the remote computer's ----
  {
    auto toFocused = [&](QEvent::Type t, int qtKey, quint32 scan, Qt::KeyboardModifiers mods) {
      QWidget* to = window.focusWidget();
      if (!to) return false;
      QKeyEvent e(t, qtKey, mods, scan, 0, 0);
      QCoreApplication::sendEvent(to, &e);
      return true;
    };
    const Qt::KeyboardModifiers ctrlAlt = Qt::ControlModifier | Qt::AltModifier;
    view->setFocus(Qt::MouseFocusReason);
    ASSERT_EQ(window.focusWidget(), view);
    auto* toolbar = child<QWidget>(screen, QStringLiteral("session_toolbar"));
    EXPECT_TRUE(toolbar->toolTip().contains(QStringLiteral("Ctrl+Alt+Home"))) << toolbar->toolTip().toStdString();
    from = x.mark();
    ASSERT_TRUE(toFocused(QEvent::KeyPress, Qt::Key_Control, 37, Qt::ControlModifier));
    ASSERT_TRUE(toFocused(QEvent::KeyPress, Qt::Key_Alt, 64, ctrlAlt));
    ASSERT_TRUE(toFocused(QEvent::KeyPress, Qt::Key_Home, 110, ctrlAlt));
    auto* first = child<QAbstractButton>(screen, QStringLiteral("session_disconnect"));
    ASSERT_EQ(window.focusWidget(), first) << (window.focusWidget() ? window.focusWidget()->objectName().toStdString() : "nothing");
    EXPECT_TRUE(showsKeyboardFocus(first));
    // Drawn on the toolbar's own panel, as it shows over the picture.
    const QImage ringed = toolbar->grab().toImage();
    toFocused(QEvent::KeyRelease, Qt::Key_Home, 110, ctrlAlt);
    toFocused(QEvent::KeyRelease, Qt::Key_Alt, 64, Qt::ControlModifier);
    toFocused(QEvent::KeyRelease, Qt::Key_Control, 37, Qt::NoModifier);
    for (const auto& [qtKey, scan] : {std::pair{Qt::Key_Z, 52u}, std::pair{Qt::Key_Tab, 23u}, std::pair{Qt::Key_K, 45u}}) {
      ASSERT_TRUE(toFocused(QEvent::KeyPress, qtKey, scan, Qt::NoModifier));
      ASSERT_TRUE(toFocused(QEvent::KeyRelease, qtKey, scan, Qt::NoModifier));
    }
    EXPECT_TRUE(toolbar->isAncestorOf(window.focusWidget()) && window.focusWidget() != first)
        << "Tab went to " << (window.focusWidget() ? window.focusWidget()->objectName().toStdString() : "nothing");
    {
      // The ring along the button's left edge, on the dark panel, went with the keyboard.
      const QImage plain = toolbar->grab().toImage();
      const int dpr = int(ringed.devicePixelRatio());
      const QPoint edge = (first->geometry().topLeft() + QPoint(1, first->height() / 2)) * dpr;
      EXPECT_GE(contrastRatio(ringed.pixelColor(edge), plain.pixelColor(edge)), 3.0)
          << ringed.pixelColor(edge).name().toStdString() << " " << plain.pixelColor(edge).name().toStdString();
    }
    ASSERT_TRUE(toFocused(QEvent::KeyPress, Qt::Key_Escape, 9, Qt::NoModifier));
    toFocused(QEvent::KeyRelease, Qt::Key_Escape, 9, Qt::NoModifier);
    EXPECT_EQ(window.focusWidget(), view) << "Escape did not give the keyboard back to the picture";
    ASSERT_TRUE(toFocused(QEvent::KeyPress, Qt::Key_B, 56, Qt::NoModifier));
    ASSERT_TRUE(toFocused(QEvent::KeyRelease, Qt::Key_B, 56, Qt::NoModifier));
    EXPECT_TRUE(spinUntil([&] { return x.keysSince(from).size() >= 3; }));
    EXPECT_EQ(x.keysSince(from), (std::vector<std::string>{"Control_L", "Alt_L", "b"}));
  }

  // ---- typed text through the hidden field: ASCII, Turkish, an emoji (each waits for the last) ----
  auto* soft = child<QPlainTextEdit>(screen, QStringLiteral("session_soft_keyboard"));
  ASSERT_NE(soft, nullptr);
  auto type = [&](const QString& text, const std::vector<std::string>& expected) {
    const size_t mark = x.mark();
    QInputMethodEvent ime;
    ime.setCommitString(text);
    QCoreApplication::sendEvent(soft, &ime);
    EXPECT_TRUE(spinUntil([&] { return x.keysSince(mark).size() >= expected.size(); })) << text.toStdString();
    EXPECT_EQ(x.keysSince(mark), expected) << text.toStdString();
  };
  type(QStringLiteral("zelk"), {"z", "e", "l", "k"});
  type(QStringLiteral("ğ"), {"gbreve"});
  type(QString::fromUtf8("😀"), {"U0001F600"});

  // ---- the special-keys bar: latched Shift with End ----
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("special_keys_toggle")), Qt::LeftButton);
  auto* bar = child<QWidget>(screen, QStringLiteral("special_keys_bar"));
  ASSERT_TRUE(bar->isVisible());
  from = x.mark();
  QTest::mouseClick(child<QPushButton>(bar, QStringLiteral("key_Shift")), Qt::LeftButton);
  EXPECT_TRUE(child<QPushButton>(bar, QStringLiteral("key_Shift"))->property("latched").toBool());
  QTest::mouseClick(child<QPushButton>(bar, QStringLiteral("key_End")), Qt::LeftButton);
  EXPECT_FALSE(child<QPushButton>(bar, QStringLiteral("key_Shift"))->property("latched").toBool());
  EXPECT_TRUE(spinUntil([&] { return x.keysSince(from).size() >= 2; }));
  EXPECT_EQ(x.keysSince(from), (std::vector<std::string>{"Shift_L", "End"}));
  // The bar takes the bottom of the screen rather than lying over the picture: the picture, and the
  // input layer that reaches every remote pixel, end above it, at any size of the window.
  for (const QSize size : {QSize(960, 540), QSize(1280, 720), QSize(500, 720), QSize(1280, 400), QSize(320, 240)}) {
    SCOPED_TRACE(size.width() * 10000 + size.height());
    window.resize(size);
    const auto laidOut = [&] {
      return bar->geometry().bottom() == screen->height() - 1 && view->geometry().bottom() < bar->geometry().top();
    };
    spinUntil(laidOut, 20000);
    const QRect keysRect = bar->geometry();
    const QRectF picture = screen->geometry().display().translated(view->pos());
    EXPECT_TRUE(laidOut()) << view->geometry().bottom() << " " << keysRect.top();
    EXPECT_FALSE(picture.intersects(QRectF(keysRect))) << picture.bottom() << " " << keysRect.top();
    EXPECT_TRUE(QRectF(view->geometry()).adjusted(-0.01, -0.01, 0.01, 0.01).contains(picture))
        << picture.x() << "," << picture.y() << " " << picture.width() << "x" << picture.height() << " in "
        << view->width() << "x" << view->height();
    EXPECT_EQ(keysRect.width(), screen->width());
  }
  window.resize(960, 540);
  spinUntil([&] { return view->height() == screen->height() - bar->height(); }, 20000);
  // Ctrl+Alt+Del says it went, from the toolbar and from the bar.
  for (const char* button : {"ctrl_alt_del", "key_Ctrl+Alt+Del"}) {
    SCOPED_TRACE(button);
    auto* cad = child<QAbstractButton>(screen, QString::fromLatin1(button));
    ASSERT_NE(cad, nullptr);
    QTest::mouseClick(cad, Qt::LeftButton);
    EXPECT_EQ(toastText(screen), QStringLiteral("Ctrl+Alt+Del sent."));
  }

  // ---- the statistics box ----
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("stats_toggle")), Qt::LeftButton);
  auto* stats = child<QLabel>(screen, QStringLiteral("session_stats"));
  ASSERT_TRUE(stats->isVisible());
  EXPECT_TRUE(stats->text().startsWith(QStringLiteral("1920×1080 · "))) << stats->text().toStdString();
  EXPECT_TRUE(stats->text().contains(QStringLiteral("Direct (P2P)"))) << stats->text().toStdString();
  // The box follows the session's statistics tick.
  EXPECT_TRUE(spinUntil([&] { return !stats->text().contains(QStringLiteral("· 0 fps")); }, 20000))
      << stats->text().toStdString();
  // Every word of the screen is in the user's language: no Turkish letter in an English or German text,
  // the video line included, in the language switched to while connected.
  const auto turkishIn = [&](const QString& letters) {
    QStringList found;
    for (QWidget* w : screen->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(screen)) continue;
      QStringList texts{w->toolTip()};
      if (auto* l = qobject_cast<QLabel*>(w)) texts << l->text();
      if (auto* b = qobject_cast<QAbstractButton*>(w)) texts << b->text();
      for (const QString& t : texts)
        for (QChar c : letters)
          if (t.contains(c)) found << w->objectName() + QStringLiteral(": ") + t;
    }
    return found.join(u'\n').toStdString();
  };
  ASSERT_TRUE(spinUntil([&] { return stats->text().count(u'\n') == 3; }, 20000)) << "no video line";
  for (const char* lang : {"en", "de"}) {
    S::setLanguage(QString::fromLatin1(lang));
    const QString word = S(lang).t("stats_video").section(u' ', 2, 2);  // "received", "empfangen"
    EXPECT_TRUE(spinUntil([&] { return stats->text().contains(word); }, 20000)) << stats->text().toStdString();
    EXPECT_EQ(turkishIn(QString::fromUtf8(lang == std::string("en") ? "ıİşŞğĞçÇöÖüÜ" : "ıİşŞğĞçÇ")), "") << lang;
  }
  S::setLanguage(QStringLiteral("en"));
  // In a window wider than the picture, the box stands over the picture, not over the black bar beside
  // it where its translucent backdrop cannot be seen.
  // The screen lays itself out over a few passes of the loop, however long each waits for a core.
  window.resize(1280, 540);
  spinUntil([&] {
    const QRectF p = screen->geometry().display();
    return p.left() > 24 && stats->geometry().left() >= p.left() && stats->geometry().right() <= p.right();
  }, 20000);
  const QRectF picture = screen->geometry().display();
  ASSERT_GT(picture.left(), 24) << "no bar beside the picture";
  EXPECT_GE(stats->geometry().left(), picture.left());
  EXPECT_LE(stats->geometry().right(), picture.right());
  window.resize(960, 540);
  spinUntil([] { return false; }, 300);

  // ---- screenshots while connected: wide and narrow, light and dark ----
  for (Brightness b : {Brightness::light, Brightness::dark}) {
    applyTheme(testing::uiApp(), buildTheme(b));
    const QString theme = b == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
    window.resize(960, 540);
    spinUntil([] { return false; }, 300);
    testing::screenshot(window, QStringLiteral("session_wide_") + theme);
    window.resize(420, 820);
    spinUntil([] { return false; }, 300);
    testing::screenshot(window, QStringLiteral("session_narrow_") + theme);
  }
  // Every control of the connected screen has a spoken name: wide, and narrow, where the keys bar shows
  // its arrows.
  window.resize(960, 540);
  EXPECT_TRUE(spinUntil([&] { return screen->width() == 960; }, 20000));
  EXPECT_EQ(testing::namelessControls(screen), QStringList()) << "wide";
  window.resize(420, 820);
  EXPECT_TRUE(spinUntil([&] { return child<QWidget>(screen, QStringLiteral("special_keys_right"))->isVisible(); },
                        20000));
  EXPECT_EQ(testing::namelessControls(screen), QStringList()) << "narrow";
  // Narrow: the toolbar gains Home.
  EXPECT_TRUE(spinUntil([&] { return child<QWidget>(screen, QStringLiteral("session_home"))->isVisible(); }, 20000));
  window.resize(960, 540);
  applyTheme(testing::uiApp(), buildTheme(Brightness::light));
  EXPECT_TRUE(spinUntil([&] { return !child<QWidget>(screen, QStringLiteral("session_home"))->isVisible(); }, 20000));
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("special_keys_toggle")), Qt::LeftButton);
  EXPECT_FALSE(bar->isVisible());
  EXPECT_TRUE(spinUntil([&] { return view->geometry() == screen->rect(); }, 20000)) << "the picture takes the bar's place";
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("stats_toggle")), Qt::LeftButton);
  EXPECT_FALSE(stats->isVisible());
  // Hiding the toolbar leaves the small button that brings it back.
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("hide_toolbar")), Qt::LeftButton);
  EXPECT_FALSE(child<QWidget>(screen, QStringLiteral("session_toolbar"))->isVisible());
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("show_toolbar")), Qt::LeftButton);
  EXPECT_TRUE(child<QWidget>(screen, QStringLiteral("session_toolbar"))->isVisible());

  // ---- send clipboard ----
  const QString clip = QStringLiteral("ekrandan pano: çalışma ışığı");
  QGuiApplication::clipboard()->setText(clip);
  // With the special keys shown, the toast stands clear of them.
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("special_keys_toggle")), Qt::LeftButton);
  ASSERT_TRUE(bar->isVisible());
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("send_clipboard")), Qt::LeftButton);
  EXPECT_EQ(toastText(screen), QStringLiteral("Clipboard sent."));
  {
    Toast* toast = Toast::shownIn(screen);
    ASSERT_NE(toast, nullptr);
    const QRect keys(bar->mapTo(&window, QPoint(0, 0)), bar->size());
    EXPECT_FALSE(toast->geometry().intersects(keys)) << toast->geometry().bottom() << " " << keys.top();
    testing::screenshot(window, QStringLiteral("session_toast_above_keys"));
  }
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("special_keys_toggle")), Qt::LeftButton);
  EXPECT_TRUE(spinUntil([&] { return xclip() == clip; })) << xclip().toStdString();

  // ---- send a file ----
  const QString name = QStringLiteral("ekran dosyası ü.bin");
  QByteArray data;
  for (int i = 0; i < 300000; ++i) data.append(char(i * 7 + i / 251));
  {
    QFile f(dir + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  screen->setFilePicker([&](QWidget*, std::function<void(QStringList)> done) { done({dir + "/" + name}); });
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("send_file")), Qt::LeftButton);
  EXPECT_FALSE(child<QAbstractButton>(screen, QStringLiteral("send_file"))->isEnabled());
  const QString stored = dir + "/downloads/ZelkRemote/" + name;
  EXPECT_TRUE(spinUntil([&] { return toastText(screen) == name + QStringLiteral(" sent."); }, 20000))
      << toastText(screen).toStdString();
  {
    QFile f(stored);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll() == data);
  }
  EXPECT_TRUE(child<QAbstractButton>(screen, QStringLiteral("send_file"))->isEnabled());
  EXPECT_FALSE(child<QWidget>(screen, QStringLiteral("file_progress"))->isVisible());

  // ---- sound off: for this session and the later ones ----
  auto* sound = child<QAbstractButton>(screen, QStringLiteral("audio_toggle"));
  EXPECT_EQ(sound->toolTip(), QStringLiteral("Turn sound off"));
  QTest::mouseClick(sound, Qt::LeftButton);
  EXPECT_FALSE(s->audioOn());
  EXPECT_FALSE(settings->audio());
  EXPECT_EQ(toastText(screen), QStringLiteral("Remote computer sound is off"));
  EXPECT_EQ(sound->toolTip(), QStringLiteral("Turn sound on"));

  // ---- quality: the session's, not the app's default ----
  auto* qualityMenu = child<QMenu>(screen, QStringLiteral("quality_menu"));
  ASSERT_NE(qualityMenu, nullptr);
  qualityMenu->findChild<QAction*>(QStringLiteral("quality_low"))->trigger();
  EXPECT_EQ(s->quality(), Quality::low);
  EXPECT_EQ(settings->quality(), appQuality);
  EXPECT_TRUE(spinUntil([&] { return s->renderer()->videoWidth() == 1280; }, 60000)) << s->renderer()->videoWidth();

  // ---- monitor: two monitors, the second chosen ----
  auto* monitorButton = child<QAbstractButton>(screen, QStringLiteral("session_monitor"));
  ASSERT_EQ(s->monitors().size(), 2);
  EXPECT_TRUE(monitorButton->isVisible());
  QTest::mouseClick(monitorButton, Qt::LeftButton);
  auto* monitorMenu = child<QMenu>(screen, QStringLiteral("monitor_menu"));
  ASSERT_EQ(monitorMenu->actions().size(), 2);
  EXPECT_EQ(monitorMenu->actions()[0]->text(), QStringLiteral("1: 1920×1080 ★"));
  EXPECT_TRUE(monitorMenu->actions()[0]->isChecked());
  monitorMenu->hide();
  monitorMenu->actions()[1]->trigger();
  EXPECT_TRUE(spinUntil([&] { return s->monitor() == 1 && s->renderer()->videoHeight() == 1080 &&
                                     s->renderer()->videoWidth() == 960; }, 20000));

  // ---- Disconnect asks first, and its question keeps the keyboard: Tab goes round the dialog, and
  // nothing typed meanwhile reaches the remote computer; Escape cancels ----
  view->setFocus();
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("session_disconnect")), Qt::LeftButton);
  auto* ok = window.findChild<QPushButton*>(QStringLiteral("confirm_ok"));
  ASSERT_NE(ok, nullptr);
  QWidget* dialog = testing::live(&window, QStringLiteral("dialog"));
  ASSERT_NE(dialog, nullptr);
  // Keys as the keyboard gives them: to the focused widget, with their scan codes.
  auto typed = [&](int qtKey, quint32 scan) {
    QWidget* to = window.focusWidget();
    if (!to) return false;
    QKeyEvent down(QEvent::KeyPress, qtKey, Qt::NoModifier, scan, 0, 0);
    QCoreApplication::sendEvent(to, &down);
    QKeyEvent up(QEvent::KeyRelease, qtKey, Qt::NoModifier, scan, 0, 0);
    QCoreApplication::sendEvent(window.focusWidget() ? window.focusWidget() : to, &up);
    return true;
  };
  from = x.mark();
  for (const auto& [qtKey, scan] : {std::pair{Qt::Key_Tab, 23u}, std::pair{Qt::Key_Tab, 23u}, std::pair{Qt::Key_Tab, 23u},
                                    std::pair{Qt::Key_Z, 52u}, std::pair{Qt::Key_K, 45u}, std::pair{Qt::Key_W, 25u}}) {
    ASSERT_TRUE(typed(qtKey, scan));
    EXPECT_TRUE(dialog->isAncestorOf(window.focusWidget()))
        << "the focus left the dialog for " << (window.focusWidget() ? window.focusWidget()->objectName().toStdString() : "nothing");
  }
  testing::screenshot(window, QStringLiteral("session_disconnect_confirm"));
  ASSERT_TRUE(typed(Qt::Key_Escape, 9));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(ModalOverlay::openIn(&window).isEmpty());
  EXPECT_FALSE(closeAsked);
  EXPECT_EQ(window.focusWidget(), view) << "the picture has the keyboard again";
  // The next key after the dialog is the first the remote computer sees: the input channel keeps the order.
  ASSERT_TRUE(typed(Qt::Key_Q, 24));
  ASSERT_TRUE(spinUntil([&] { return !x.keysSince(from).empty(); }));
  EXPECT_EQ(x.keysSince(from), (std::vector<std::string>{"q"}));

  // ---- Tab to Disconnect and Enter answer the question (Enter alone is Cancel's); the answer closes the
  // tab; destroying the screen ends the session ----
  QTest::mouseClick(child<QAbstractButton>(screen, QStringLiteral("session_disconnect")), Qt::LeftButton);
  ASSERT_NE(window.findChild<QPushButton*>(QStringLiteral("confirm_ok")), nullptr);
  ASSERT_TRUE(typed(Qt::Key_Tab, 23));
  ASSERT_EQ(window.focusWidget(), window.findChild<QPushButton*>(QStringLiteral("confirm_ok")));
  ASSERT_TRUE(typed(Qt::Key_Return, 36));
  EXPECT_TRUE(closeAsked);
  ASSERT_TRUE(hostSession().value_or(QJsonValue()).isObject());
  delete screen;
  EXPECT_TRUE(spinUntil([&] { return hostSession().value_or(QJsonValue(0)).isNull(); }, 60000))
      << "the agent still has a session";
  EXPECT_TRUE(book.find(target.target).has_value());

  // ---- a wrong password on an inactive tab: no prompt, the card offers Retry ----
  open.close(tab);
  ASSERT_TRUE(open.sessions().isEmpty());
  open.open(target, QStringLiteral("yanlis-1"), false);
  const int wrongTab = open.sessions().last().id;
  open.show(std::nullopt);
  auto* wrong = new SessionScreen(ctx, wrongTab, &window);
  lay->addWidget(wrong);
  RemoteSession* ws = wrong->session();
  ASSERT_TRUE(spinUntil([&] { return ws->error() == QStringLiteral("err_wrong_password"); }, 30000));
  spinUntil([] { return false; }, 200);
  EXPECT_EQ(window.findChild<QWidget*>(QStringLiteral("password")), nullptr);
  auto* retry = child<QPushButton>(wrong, QStringLiteral("session_retry"));
  EXPECT_TRUE(retry->isVisible());
  EXPECT_EQ(child<QLabel>(wrong, QStringLiteral("session_status_text"))->text(), QStringLiteral("Wrong password."));
  EXPECT_EQ(child<QPushButton>(wrong, QStringLiteral("session_close"))->text(), QStringLiteral("Close"));
  testing::screenshot(window, QStringLiteral("session_wrong_password_light"));
  // The long computer name on the card in a 500-pixel window: cut with an ellipsis inside the card, the
  // whole name in its tooltip.
  window.resize(500, 700);
  {
    auto* host = child<QLabel>(wrong, QStringLiteral("session_status_host"));
    auto* card = child<QWidget>(wrong, QStringLiteral("session_status"));
    spinUntil([&] {
      return host && card && host->isVisible() &&
             card->rect().adjusted(16, 0, -16, 0).contains(QRect(host->mapTo(card, QPoint(0, 0)), host->size()));
    }, 20000);
    ASSERT_TRUE(host && card && host->isVisible());
    EXPECT_EQ(host->text(), QString::fromLatin1(kHostName));
    EXPECT_EQ(host->toolTip(), QString::fromLatin1(kHostName));
    const QRect inCard(host->mapTo(card, QPoint(0, 0)), host->size());
    EXPECT_TRUE(card->rect().adjusted(16, 0, -16, 0).contains(inCard)) << inCard.left() << ".." << inCard.right();
    const QString shown = host->fontMetrics().elidedText(host->text(), Qt::ElideRight, host->contentsRect().width());
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)) && shown.size() > 10) << shown.toStdString();
    testing::screenshot(window, QStringLiteral("session_status_long_name_500"));
  }
  window.resize(960, 540);
  spinUntil([] { return false; }, 300);
  // On the active tab, Retry asks; a second wrong password prompts again by itself.
  open.show(wrongTab);
  QPointer<QLineEdit> answered;
  auto answer = [&](const QString& password) {
    auto* field = window.findChild<QLineEdit*>(QStringLiteral("password"));
    if (!field) return false;
    answered = field;
    field->setText(password);
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("pw_ok")), Qt::LeftButton);
    return true;
  };
  QTest::mouseClick(retry, Qt::LeftButton);
  ASSERT_TRUE(answer(QStringLiteral("yanlis-2")));
  ASSERT_TRUE(spinUntil([&] {
    auto* f = window.findChild<QLineEdit*>(QStringLiteral("password"));
    return !answered && f != nullptr;
  }, 30000))
      << "no prompt after the second wrong password: " << ws->error().value_or("-").toStdString() << " "
      << int(ws->state()) << " active " << wrong->isActive() << " visible " << wrong->isVisible();
  // The status card behind the prompt is no wider than the prompt, so it does not show on its sides.
  {
    auto* dialog = testing::live(&window, QStringLiteral("dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_LE(child<QWidget>(wrong, QStringLiteral("session_status"))->width(), dialog->width());
  }
  // The right one goes over the same connection; after two refusals the agent may ask to wait first.
  ASSERT_TRUE(answer(QString::fromLatin1(kPassword)));
  ASSERT_TRUE(spinUntil([&] { return ws->state() == SessionState::connected || ws->error() == QStringLiteral("err_wait"); },
                        30000));
  if (ws->state() != SessionState::connected) {
    EXPECT_TRUE(retry->isVisible());
    spinUntil([] { return false; }, (ws->errorArgs().value(QStringLiteral("s")).toInt() + 1) * 1000);
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(answer(QString::fromLatin1(kPassword)));
  }
  EXPECT_TRUE(spinUntil([&] { return ws->state() == SessionState::connected; }, 90000)) << int(ws->state());
  delete wrong;
  EXPECT_TRUE(spinUntil([&] { return hostSession().value_or(QJsonValue(0)).isNull(); }, 60000));
  EXPECT_EQ(host.process.state(), QProcess::Running);
}

}  // namespace
}  // namespace zelk::app
