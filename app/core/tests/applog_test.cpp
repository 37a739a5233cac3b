#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/applog.hpp"
#include "core/host_controller.hpp"
#include "core/test_mode.hpp"

namespace zelk::app {
namespace {

// The variables that choose the log's folder, as they were before a test changed them: a program whose
// log went to a folder of its own goes on writing there, not to the user's.
class FolderVariablesKept {
 public:
  ~FolderVariablesKept() {
    for (const auto& [name, value] : kept_) {
      if (value) qputenv(name, *value);
      else qunsetenv(name);
    }
    AppLog::resetForTests();
  }

 private:
  static std::optional<QByteArray> get(const char* name) {
    return qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt;
  }
  std::vector<std::pair<const char*, std::optional<QByteArray>>> kept_{
      {"LOCALAPPDATA", get("LOCALAPPDATA")}, {"XDG_DATA_HOME", get("XDG_DATA_HOME")}, {"HOME", get("HOME")}};
};

QString readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST(AppLog, SizeRuleAtStartAndLineFormat) {
  const FolderVariablesKept kept;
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

// The host panel names the file the log writes, whichever variable gives its folder.
TEST(AppLog, HostPanelNamesTheLogFile) {
  const FolderVariablesKept kept;
  const QByteArray home = qgetenv("HOME");
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* localAppData;  // none: unset
    const char* xdgDataHome;
    QString expected;
  } cases[] = {
      {"/local", "/xdg", dir.path() + "/local/ZelkRemote/app.log"},
      {nullptr, "/xdg", dir.path() + "/xdg/ZelkRemote/app.log"},
      {"", "", dir.path() + "/home/.local/share/ZelkRemote/app.log"},
      {nullptr, nullptr, dir.path() + "/home/.local/share/ZelkRemote/app.log"},
  };
  qputenv("HOME", (dir.path() + "/home").toUtf8());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.toStdString());
    auto set = [&](const char* name, const char* value) {
      if (value)
        qputenv(name, (*value ? dir.path() + value : QString()).toUtf8());
      else
        qunsetenv(name);
    };
    set("LOCALAPPDATA", c.localAppData);
    set("XDG_DATA_HOME", c.xdgDataHome);
    AppLog::resetForTests();
    EXPECT_EQ(HostController::logPath().toStdString(), c.expected.toStdString());
    EXPECT_EQ(AppLog::_f().value_or("(none)").toStdString(), c.expected.toStdString());
  }
  qputenv("HOME", home);
  qunsetenv("LOCALAPPDATA");
  qunsetenv("XDG_DATA_HOME");
  AppLog::resetForTests();
}

TEST(AppLog, NoFolderMeansNoLogAndNoFailure) {
  const FolderVariablesKept kept;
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
