#pragma once
// The last screen picture of each computer the user connected to, as JPEG files in a folder of the
// app's own ($LOCALAPPDATA/ZelkRemote/thumbs), named after the computer's canonical target text.
//
// The pictures come from remote hosts, so nothing of them is trusted on the UI thread: a picture is
// decoded on a thread of the store's own, refused when it declares a size beyond `kMaxSide` or does not
// decode, and each computer's pictures are taken at most once per `kMinGapMs` (the latest one offered
// meanwhile is taken when the gap is over).
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QString>

namespace zelk::app {

class LatestEvery;

class ThumbStore : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype kMaxBytes = 1 << 20;
  static constexpr int kMaxSide = 2048;
  static constexpr int kMinGapMs = 1000;

  // Finds (and creates) the folder and reads every stored picture. `folder` overrides the platform's
  // place; nothing keeps the pictures in memory only. A folder that cannot be made leaves the store
  // working in memory for the run.
  static std::unique_ptr<ThumbStore> load();
  static std::unique_ptr<ThumbStore> load(std::optional<QString> folder);
  ~ThumbStore() override;

  // Keeps only JPEG pictures (they begin with the start-of-image marker) that decode within the bounds;
  // replaces the stored one. Asynchronous: `changed` follows once the picture is taken.
  void save(const QString& target, const QByteArray& jpeg);
  std::optional<QByteArray> of(const QString& target) const;
  std::optional<QDateTime> timeOf(const QString& target) const;
  // The decoded picture, for drawing; none when the stored bytes do not decode.
  std::optional<QImage> image(const QString& target) const;
  void remove(const QString& target);

  std::optional<QString> folder() const { return folder_; }
  // The file name's stem for a target: every character but A-Z, a-z, 0-9, "." and "-" becomes "_".
  static QString _encode(const QString& target);
  // The picture of JPEG bytes within the bounds, or a null image.
  static QImage decode(const QByteArray& jpeg);

 signals:
  void changed();

 private:
  ThumbStore();
  void enqueue(const QString& key, const QByteArray& jpeg);
  void take(const QString& key, const QByteArray& jpeg, const QImage& image);
  void decodeLoop();

  std::optional<QString> folder_;
  std::map<QString, QByteArray> bytes_;
  std::map<QString, QDateTime> times_;
  std::map<QString, QImage> images_;
  std::map<QString, std::unique_ptr<LatestEvery>> gates_;  // per computer

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<QString, QByteArray>> jobs_;  // at most one per computer (see the gate)
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zelk::app
