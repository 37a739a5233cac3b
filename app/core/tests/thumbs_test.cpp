#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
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
    testing::app();  // the store's timers need the event loop's thread set up
    ASSERT_TRUE(dir_.isValid());
    qputenv("LOCALAPPDATA", (dir_.path() + "/local").toUtf8());
  }
  void TearDown() override { qunsetenv("LOCALAPPDATA"); }
  QTemporaryDir dir_;
};

// Bytes that only look like a JPEG (the store reads such files from its folder, but takes no such
// picture from a host).
const QByteArray kOne("\xFF\xD8\xFF\xE0one", 7);

QByteArray jpeg(int w, int h, int seed = 0) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb((x * 7 + seed) & 0xff, (y * 13 + seed * 3) & 0xff, (x ^ y) & 0xff));
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPEG", 90);
  return bytes;
}

// A small real JPEG whose frame header declares 65000x65000 pixels.
QByteArray hugeHeader() {
  QByteArray b = jpeg(16, 16);
  const qsizetype sof = b.indexOf(QByteArray("\xFF\xC0", 2));
  if (sof < 0) return {};
  for (qsizetype at : {sof + 5, sof + 7}) {
    b[at] = char(0xFD);
    b[at + 1] = char(0xE8);
  }
  return b;
}

TEST_F(Thumbs, WrittenReplacedAndReadBack) {
  EXPECT_EQ(ThumbStore::_encode("192.168.1.10:21118"), "192.168.1.10_21118");
  EXPECT_EQ(ThumbStore::_encode("fe80::1:21118"), "fe80__1_21118");
  EXPECT_EQ(ThumbStore::_encode("ç/..\\x"), "__.._x");  // no way out of the folder
  const QByteArray one = jpeg(64, 48, 1), two = jpeg(64, 48, 2);
  auto store = ThumbStore::load();
  ASSERT_EQ(store->folder(), dir_.path() + "/local/ZelkRemote/thumbs");
  QSignalSpy changed(store.get(), &ThumbStore::changed);
  store->save("x", QByteArray("\xFF\xD8\x01", 3));        // too short
  store->save("x", QByteArray("\x89PNG\r\n", 6));         // not a JPEG
  store->save("x", kOne);                                  // not a picture
  store->save("x", hugeHeader());                          // declares more than a thumbnail may be
  store->save("fe80::1:21118", one);
  store->save("fe80::1:21118", two);                       // within the gap: taken after it
  store->save("123456789", one);
  ASSERT_TRUE(testing::spinUntil([&] { return store->of("fe80::1:21118") == two && store->of("123456789"); }));
  EXPECT_EQ(changed.count(), 3);
  EXPECT_FALSE(store->of("x"));
  ASSERT_TRUE(store->image("fe80::1:21118"));
  EXPECT_EQ(store->image("fe80::1:21118")->size(), QSize(64, 48));
  QFile f(*store->folder() + "/fe80__1_21118.jpg");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), two);
  EXPECT_EQ(QDir(*store->folder()).entryList(QDir::Files).size(), 2);

  auto reread = ThumbStore::load();
  EXPECT_EQ(reread->of("fe80::1:21118"), two);
  EXPECT_TRUE(reread->image("fe80::1:21118"));
  EXPECT_TRUE(reread->timeOf("123456789"));
  reread->remove("123456789");
  EXPECT_FALSE(reread->of("123456789"));
  EXPECT_FALSE(reread->image("123456789"));
  EXPECT_FALSE(QFile::exists(*store->folder() + "/123456789.jpg"));
}

// A host that sends pictures without end: the UI thread only hands them on, each computer's pictures are
// taken at most once per gap, a picture that declares a huge size is never decoded, and the last one
// sent is the one kept.
TEST_F(Thumbs, AFloodOfPicturesIsTakenAtABoundedRate) {
  auto store = ThumbStore::load();
  QSignalSpy changed(store.get(), &ThumbStore::changed);
  const QByteArray big = jpeg(480, 270, 5), last = jpeg(480, 270, 9), huge = hugeHeader();
  ASSERT_GT(big.size(), 40000);
  QElapsedTimer elapsed;
  elapsed.start();
  for (int i = 0; i < 2000; ++i) {
    store->save("123456789", i % 10 == 0 ? huge : big);
    if (i % 50 == 0) QCoreApplication::processEvents();
  }
  store->save("123456789", last);
  ASSERT_TRUE(testing::spinUntil([&] { return store->of("123456789") == last; }));
  const qint64 ms = elapsed.elapsed();
  EXPECT_LE(changed.count(), ms / ThumbStore::kMinGapMs + 2) << ms << " ms";
  EXPECT_EQ(store->image("123456789")->size(), QSize(480, 270));
  EXPECT_TRUE(ThumbStore::decode(huge).isNull());
  EXPECT_FALSE(ThumbStore::decode(big).isNull());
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
  const QByteArray one = jpeg(32, 32);
  store->save("1", one);
  EXPECT_TRUE(testing::spinUntil([&] { return store->of("1") == one; }));
  EXPECT_TRUE(store->timeOf("1"));
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"local"});

  auto memory = ThumbStore::load(std::nullopt);
  memory->save("1", one);
  EXPECT_TRUE(testing::spinUntil([&] { return memory->of("1") == one; }));
}

}  // namespace
}  // namespace zelk::app
