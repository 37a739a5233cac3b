#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/applog.hpp"
#include "core/test_mode.hpp"

namespace zelk::app {
namespace {

QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(AppLog, SizeRuleAtStartAndLineFormat) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  qputenv("LOCALAPPDATA", dir.path().toUtf8());
  const QString path = dir.path() + "/ZelkRemote/app.log";
  struct Case {
    qint64 size;
    bool emptied;
  } cases[] = {{600000, true}, {524289, true}, {524288, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    QDir().mkpath(dir.path() + "/ZelkRemote");
    {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(QByteArray(c.size, 'x'));
    }
    AppLog::resetForTests();
    AppLog::i("görüntü yok 5sn");
    AppLog::i("ikinci");
    const QString text = readAll(path);
    const QString lines = text.mid(c.emptied ? 0 : c.size);
    EXPECT_EQ(text.startsWith('x'), !c.emptied && c.size > 0);
    static const QRegularExpression line(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[" + QString::number(getpid()) + "\\] görüntü yok 5sn\n"
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[\\d+\\] ikinci\n$");
    EXPECT_TRUE(line.match(lines).hasMatch()) << lines.toStdString();
  }
  // The size is looked at once per run: later lines are appended whatever the size.
  {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
    f.write(QByteArray(600000, 'y'));
  }
  AppLog::i("sonra");
  EXPECT_TRUE(readAll(path).endsWith("] sonra\n"));
  EXPECT_GT(QFile(path).size(), 600000);
  qunsetenv("LOCALAPPDATA");
}

TEST(AppLog, NoFolderMeansNoLogAndNoFailure) {
  const QByteArray home = qgetenv("HOME");
  qunsetenv("LOCALAPPDATA");
  qunsetenv("XDG_DATA_HOME");
  qunsetenv("HOME");
  AppLog::resetForTests();
  EXPECT_EQ(AppLog::_f(), std::nullopt);
  AppLog::i("kaybolur");
  qputenv("HOME", home);
  // Without LOCALAPPDATA the XDG data folder stands for it.
  QTemporaryDir dir;
  qputenv("XDG_DATA_HOME", dir.path().toUtf8());
  AppLog::resetForTests();
  EXPECT_EQ(AppLog::_f(), dir.path() + "/ZelkRemote/app.log");
  // A folder that cannot be made gives no log for the run.
  qputenv("LOCALAPPDATA", "/proc/zelk-no-such");
  AppLog::resetForTests();
  EXPECT_EQ(AppLog::_f(), std::nullopt);
  AppLog::i("kaybolur");
  qunsetenv("LOCALAPPDATA");
  qunsetenv("XDG_DATA_HOME");
  AppLog::resetForTests();
}

TEST(TestMode, PresentWithAnyValueEvenEmpty) {
  qunsetenv("ZELK_TEST_MODE");
  EXPECT_FALSE(isTestMode());
  qputenv("ZELK_TEST_MODE", "");
  EXPECT_TRUE(isTestMode());
  qputenv("ZELK_TEST_MODE", "0");
  EXPECT_TRUE(isTestMode());
  qunsetenv("ZELK_TEST_MODE");
}

}  // namespace
}  // namespace zelk::app
