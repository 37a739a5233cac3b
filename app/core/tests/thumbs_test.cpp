#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>

#include "core/thumbs.hpp"
#include "qt_app.hpp"

namespace zelk::app {
namespace {

class Thumbs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    qputenv("LOCALAPPDATA", (dir_.path() + "/local").toUtf8());
  }
  void TearDown() override { qunsetenv("LOCALAPPDATA"); }
  QTemporaryDir dir_;
};

const QByteArray kOne("\xFF\xD8\xFF\xE0one", 7), kTwo("\xFF\xD8\xFF\xE0two!", 8);

TEST_F(Thumbs, WrittenReplacedAndReadBack) {
  EXPECT_EQ(ThumbStore::_encode("192.168.1.10:21118"), "192.168.1.10_21118");
  EXPECT_EQ(ThumbStore::_encode("fe80::1:21118"), "fe80__1_21118");
  EXPECT_EQ(ThumbStore::_encode("ç/..\\x"), "__.._x");  // no way out of the folder
  auto store = ThumbStore::load();
  ASSERT_EQ(store->folder(), dir_.path() + "/local/ZelkRemote/thumbs");
  QSignalSpy changed(store.get(), &ThumbStore::changed);
  store->save("x", QByteArray("\xFF\xD8\x01", 3));        // too short
  store->save("x", QByteArray("\x89PNG\r\n", 6));         // not a JPEG
  EXPECT_EQ(changed.count(), 0);
  store->save("fe80::1:21118", kOne);
  store->save("fe80::1:21118", kTwo);
  store->save("123456789", kOne);
  EXPECT_EQ(changed.count(), 3);
  QFile f(*store->folder() + "/fe80__1_21118.jpg");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), kTwo);
  EXPECT_EQ(QDir(*store->folder()).entryList(QDir::Files).size(), 2);

  auto reread = ThumbStore::load();
  EXPECT_EQ(reread->of("fe80::1:21118"), kTwo);
  EXPECT_TRUE(reread->timeOf("123456789"));
  reread->remove("123456789");
  EXPECT_FALSE(reread->of("123456789"));
  EXPECT_FALSE(QFile::exists(*store->folder() + "/123456789.jpg"));
}

// What the folder holds besides pictures is left alone, and a picture's time is its file's.
TEST_F(Thumbs, OnlyJpgFilesOfTheFolderAreRead) {
  const QString folder = dir_.path() + "/local/ZelkRemote/thumbs";
  ASSERT_TRUE(QDir().mkpath(folder + "/sub.jpg"));
  auto put = [&](const QString& name, const QByteArray& bytes) {
    QFile f(folder + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  put("123456789.jpg", kOne);
  put("old.JPG", kOne);
  put("a.jpg.tmp", kOne);  // a write that never finished
  put("notes.txt", kOne);
  const QDateTime when = QDateTime::fromString("2026-11-02T10:00:00", Qt::ISODate);
  QFile stamped(folder + "/123456789.jpg");
  ASSERT_TRUE(stamped.open(QIODevice::ReadWrite));
  ASSERT_TRUE(stamped.setFileTime(when, QFileDevice::FileModificationTime));
  stamped.close();

  auto store = ThumbStore::load();
  EXPECT_EQ(store->of("123456789"), kOne);
  EXPECT_EQ(store->timeOf("123456789"), when);
  for (const char* other : {"old", "sub", "a.jpg", "a", "notes"}) EXPECT_FALSE(store->of(other)) << other;
}

QStringList debugLines;
void keepDebug(QtMsgType, const QMessageLogContext&, const QString& text) { debugLines << text; }

// A folder that cannot be made: the pictures live in memory for the run, and the reason is told.
TEST_F(Thumbs, WithoutAFolderPicturesStayInMemory) {
  QFile blocker(dir_.path() + "/local");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the folder's parent should be
  blocker.close();
  debugLines.clear();
  const auto previous = qInstallMessageHandler(keepDebug);
  auto store = ThumbStore::load();
  qInstallMessageHandler(previous);
  EXPECT_FALSE(store->folder());
  ASSERT_EQ(debugLines.size(), 1);
  EXPECT_TRUE(debugLines[0].startsWith("önizleme klasörü açılamadı: " + dir_.path() + "/local/ZelkRemote/thumbs: "))
      << debugLines[0].toStdString();
  store->save("1", kOne);
  EXPECT_EQ(store->of("1"), kOne);
  EXPECT_TRUE(store->timeOf("1"));
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"local"});

  auto memory = ThumbStore::load(std::nullopt);
  memory->save("1", kOne);
  EXPECT_EQ(memory->of("1"), kOne);
}

}  // namespace
}  // namespace zelk::app
