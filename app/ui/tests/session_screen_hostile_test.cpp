// The session screen on a real X display against the scripted host (zelk_hostile_host) that sends its
// clipboard before its challenge, while the viewer proves and after refusing the proof: none of it reaches
// the X clipboard, while the password prompt asks again; the text it sends once the retry has passed does.
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/open_sessions.hpp"
#include "core/session.hpp"
#include "core/strings.hpp"
#include "ui/session/session_screen.hpp"
#include "ui_test_support.hpp"

namespace zelk::app {
namespace {

using testing::spin;

// The X clipboard as another client reads it. The app owns the selection and answers from its event loop,
// which runs meanwhile.
QString xclip() {
  QProcess p;
  p.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")});
  if (!spin([&] { return p.state() == QProcess::NotRunning; }, 20000)) {
    p.kill();
    p.waitForFinished();
    return QStringLiteral("(no answer)");
  }
  return QString::fromUtf8(p.readAllStandardOutput());
}

TEST(SessionScreenHostile, NoHostClipboardOutsideAConnectedSession) {
  testing::uiApp();
  S::setLanguage(QStringLiteral("en"));
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs an X display";

  QProcess host;
  QStringList lines;
  host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QObject::connect(&host, &QProcess::readyReadStandardOutput, [&] {
    while (host.canReadLine()) lines << QString::fromUtf8(host.readLine()).trimmed();
  });
  host.start(QStringLiteral(ZELK_HOSTILE_HOST), {});
  const auto ended = [&] { return host.state() == QProcess::NotRunning; };
  ASSERT_TRUE(spin([&] { return !lines.isEmpty() || ended(); }, 30000) && !ended());
  const int port = lines.front().split(' ').value(1).toInt();
  ASSERT_GT(port, 0) << lines.front().toStdString();
  host.write("variant clipboard_unproven\n");
  ASSERT_TRUE(spin([&] { return lines.contains(QStringLiteral("ready clipboard_unproven")) || ended(); }, 30000));

  // What this computer's user had copied, and every write on the X clipboard from here on.
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QStringLiteral("LOCAL-TEXT"));
  ASSERT_TRUE(spin([&] { return clipboard->text() == QStringLiteral("LOCAL-TEXT"); }));
  QStringList written;
  QObject::connect(clipboard, &QClipboard::dataChanged, [&] { written << clipboard->text(); });

  testing::TestContext t;
  QWidget window;
  auto* lay = new QVBoxLayout(&window);
  lay->setContentsMargins(0, 0, 0, 0);
  window.resize(960, 600);
  window.show();
  t.sessions.open(Target::direct(QStringLiteral("127.0.0.1"), port), QStringLiteral("pw"), false);
  const int tab = t.sessions.sessions().last().id;
  t.sessions.show(tab);
  auto* screen = new SessionScreen(*t, tab, &window);
  lay->addWidget(screen);
  RemoteSession* s = screen->session();

  // Refused: the prompt asks again, and the host's texts of every moment so far have gone out.
  ASSERT_TRUE(spin([&] { return s->error() == QStringLiteral("err_wrong_password") || ended(); }, 60000))
      << toString(s->state()).toStdString();
  ASSERT_TRUE(spin([&] { return lines.contains(QStringLiteral("event clips after_fail 3")) || ended(); }, 30000))
      << lines.join(" | ").toStdString();
  ASSERT_TRUE(spin([&] { return window.findChild<QLineEdit*>(QStringLiteral("password")) != nullptr; }, 30000));
  EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("session_status_text"))->text(), QStringLiteral("Wrong password."));
  EXPECT_EQ(xclip(), QStringLiteral("LOCAL-TEXT"));

  // The retry passes; the one text the host sends after that is written, after everything sent before it.
  window.findChild<QLineEdit*>(QStringLiteral("password"))->setText(QStringLiteral("pw"));
  QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("pw_ok")), Qt::LeftButton);
  ASSERT_TRUE(spin([&] { return s->state() == SessionState::connected || ended(); }, 60000))
      << toString(s->state()).toStdString();
  ASSERT_TRUE(spin([&] { return !written.isEmpty() || ended(); }, 30000));
  std::printf("hostile-host clipboard on the X display: %lld writes: %s\n", static_cast<long long>(written.size()),
              written.join(QStringLiteral(", ")).toStdString().c_str());
  EXPECT_EQ(written, QStringList{QStringLiteral("CONNECTED-0")});
  EXPECT_EQ(xclip(), QStringLiteral("CONNECTED-0"));

  delete screen;
  t.sessions.close(tab);
  host.closeWriteChannel();
  if (!host.waitForFinished(10000)) host.kill();
  host.waitForFinished(5000);
}

}  // namespace
}  // namespace zelk::app
