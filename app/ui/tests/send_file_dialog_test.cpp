// The chooser of Send file: it opens in the user's home, not in the folder the app was started from,
// then where the last file was chosen; all its columns, the date's included, stand whole in it; its sizes
// are in the app's language.
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QSettings>
#include <QTemporaryDir>
#include <QTreeView>
#include <gtest/gtest.h>

#include "core/strings.hpp"
#include "ui/session/send_file_dialog.hpp"
#include "ui_test_support.hpp"

namespace zelk::app {
namespace {

// The test's folder as the user's home, for as long as the object lives: HOME, and the configuration
// folder where the chooser keeps its history (Qt's "QtProject.conf"). Qt fixes that folder at the
// process's first use of its settings, which may have been in a folder an earlier test has removed since.
struct AtHome {
  QByteArray old = qgetenv("HOME");
  explicit AtHome(const QString& home) {
    qputenv("HOME", home.toUtf8());
    for (QSettings::Format f : {QSettings::NativeFormat, QSettings::IniFormat})
      QSettings::setPath(f, QSettings::UserScope, home + QStringLiteral("/.config"));
  }
  ~AtHome() { qputenv("HOME", old); }
  AtHome(const AtHome&) = delete;
  AtHome& operator=(const AtHome&) = delete;
};

TEST(SendFileDialog, OpensAtHomeThenWhereTheLastFileWasChosen) {
  testing::uiApp();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("Documents/reports")));
  const QString file = home.path() + QStringLiteral("/Documents/reports/quarterly figures.txt");
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("North 1 204\n");
  }
  AtHome atHome(home.path());
  // Started from elsewhere, as from a build folder.
  const QString oldCwd = QDir::currentPath();
  QDir::setCurrent(QDir::tempPath());

  QWidget win;
  win.resize(1280, 720);
  win.show();
  QStringList chosen;
  openSendFileDialog(&win, [&](QStringList files) { chosen = files; });
  auto* dialog = win.findChild<QFileDialog*>();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(home.path()).canonicalPath());
  // The folder's entries come in from a thread; then the date column ends inside the list.
  auto* list = dialog->findChild<QTreeView*>();
  ASSERT_TRUE(list);
  ASSERT_TRUE(testing::spin([&] { return list->model()->rowCount(list->rootIndex()) > 0; }));
  QCoreApplication::processEvents();
  QHeaderView* header = list->header();
  const int last = header->count() - 1;
  ASSERT_GE(last, 3);
  for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
    for (int column = 1; column <= last; ++column) {
      const QString text = list->model()->index(row, column, list->rootIndex()).data().toString();
      EXPECT_GE(header->sectionSize(column), list->fontMetrics().horizontalAdvance(text)) << text.toStdString();
    }
  EXPECT_LE(header->sectionViewportPosition(last) + header->sectionSize(last), list->viewport()->width());

  // Chosen as a user may: its path typed into the name field.
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  ASSERT_TRUE(name);
  name->setText(file);
  ASSERT_EQ(dialog->selectedFiles(), QStringList{file});
  EXPECT_TRUE(QMetaObject::invokeMethod(dialog, "accept"));
  EXPECT_EQ(chosen, QStringList{file});
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(QDir(sendFileStartFolder()).canonicalPath(), QDir(home.path() + QStringLiteral("/Documents/reports")).canonicalPath());
  openSendFileDialog(&win, [](QStringList) {});
  dialog = win.findChild<QFileDialog*>();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(home.path() + QStringLiteral("/Documents/reports")).canonicalPath());
  dialog->reject();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  QDir::setCurrent(oldCwd);
}

// The list speaks the app's language, whatever the desktop's: a German or Turkish user reads the sizes and
// a folder's type in their words, not the system's English "12 bytes" and "Folder".
TEST(SendFileDialog, SizesInTheAppsLanguage) {
  testing::uiApp();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  {
    QFile f(home.path() + QStringLiteral("/notes.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("North 1 204\n");
  }
  {
    QFile f(home.path() + QStringLiteral("/figures.csv"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(3 * 1024 * 1024 / 2, 'x'));
  }
  AtHome atHome(home.path());
  QWidget win;
  win.resize(1280, 720);
  win.show();
  ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("Documents")));
  struct Row {
    const char* language;
    QString small, large, folder;
  };
  const Row rows[] = {{"de", "12 Bytes", "1,50 MiB", "Ordner"}, {"tr", "12 bayt", "1,50 MiB", "dizin"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    // As the app sets its language: its own texts and the default locale.
    S::setLanguage(QString::fromLatin1(row.language));
    QLocale::setDefault(QLocale(QString::fromLatin1(row.language)));
    openSendFileDialog(&win, [](QStringList) {});
    auto* dialog = win.findChild<QFileDialog*>();
    ASSERT_TRUE(dialog);
    auto* list = dialog->findChild<QTreeView*>();
    ASSERT_TRUE(list);
    QAbstractItemModel* model = list->model();
    auto column = [&](const QString& name, int c) {
      for (int r = 0; r < model->rowCount(list->rootIndex()); ++r)
        if (model->index(r, 0, list->rootIndex()).data().toString() == name)
          return model->index(r, c, list->rootIndex()).data().toString();
      return QString();
    };
    ASSERT_TRUE(testing::spin([&] { return !column("figures.csv", 1).isEmpty() && !column("notes.txt", 1).isEmpty(); }));
    EXPECT_EQ(column("notes.txt", 1), row.small);
    EXPECT_EQ(column("figures.csv", 1), row.large);
    // The words of the type column too; a folder's is the one Qt's Turkish texts leave in English.
    EXPECT_EQ(column("Documents", 2), row.folder);
    dialog->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  S::setLanguage("");
  QLocale::setDefault(QLocale::system());
}

}  // namespace
}  // namespace zelk::app
