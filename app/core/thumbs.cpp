#include "core/thumbs.hpp"

#include <filesystem>
#include <system_error>

#include <QBuffer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSaveFile>
#include <QTimer>

#include "core/applog.hpp"
#include "core/rate_gate.hpp"
#include "zelk/thread.hpp"

namespace zelk::app {
namespace {

const QString kExt = QStringLiteral(".jpg");

// Creates `folder` with its missing parents; the failure's text, empty on success.
QString makeFolder(const QString& folder) {
  std::error_code ec;
  const std::filesystem::path p(folder.toStdString());
  std::filesystem::create_directories(p, ec);
  if (!ec && !std::filesystem::is_directory(p, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  return ec ? folder + QStringLiteral(": ") + QString::fromLocal8Bit(ec.message()) : QString();
}

}  // namespace

QString ThumbStore::_encode(const QString& target) {
  QString out = target;
  for (QChar& ch : out) {
    const char16_t u = ch.unicode();
    const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
                      u == '-';
    if (!keep) ch = QLatin1Char('_');
  }
  return out;
}

std::unique_ptr<ThumbStore> ThumbStore::load() {
  auto base = AppLog::localAppData();
  return load(base ? std::optional<QString>(*base + QStringLiteral("/ZelkRemote/thumbs")) : std::nullopt);
}

ThumbStore::ThumbStore() : thread_(start_thread("zelk-thumbs", [this] { decodeLoop(); })) {}

ThumbStore::~ThumbStore() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

QImage ThumbStore::decode(const QByteArray& jpeg) {
  QBuffer buffer;
  buffer.setData(jpeg);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&buffer, "jpeg");
  // The header's size is read before anything is allocated for the picture.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty() || size.width() > kMaxSide || size.height() > kMaxSide) return {};
  QImage image;
  if (!reader.read(&image)) return {};
  return image;
}

std::unique_ptr<ThumbStore> ThumbStore::load(std::optional<QString> folder) {
  auto s = std::unique_ptr<ThumbStore>(new ThumbStore);
  const QString failure = folder ? makeFolder(*folder) : QStringLiteral("LOCALAPPDATA, XDG_DATA_HOME ve HOME yok");
  if (!failure.isEmpty()) {
    qDebug().noquote() << QStringLiteral("önizleme klasörü açılamadı: ") + failure;
    return s;
  }
  s->folder_ = folder;
  const QDir dir(*folder);
  for (const QFileInfo& fi : dir.entryInfoList({QStringLiteral("*") + kExt}, QDir::Files, QDir::Name)) {
    if (!fi.fileName().endsWith(kExt)) continue;  // the name filter ignores case; the stored names do not
    QFile f(fi.absoluteFilePath());
    // What was read before a failure stays; the pictures after it are left for the next start.
    if (!f.open(QIODevice::ReadOnly)) break;
    const QString key = fi.fileName().chopped(kExt.size());
    // Only what this store wrote is here, but the folder is the user's: the same bounds hold.
    s->bytes_[key] = f.read(kMaxBytes + 1);
    s->times_[key] = fi.lastModified();
    if (QImage image = s->bytes_[key].size() <= kMaxBytes ? decode(s->bytes_[key]) : QImage(); !image.isNull())
      s->images_[key] = std::move(image);
  }
  return s;
}

void ThumbStore::save(const QString& target, const QByteArray& jpeg) {
  if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8)
    return;
  if (jpeg.size() > kMaxBytes) return;
  const QString key = _encode(target);
  auto& gate = gates_[key];
  if (!gate) gate = std::make_unique<LatestEvery>(kMinGapMs);
  gate->offer([this, key, jpeg] { enqueue(key, jpeg); });
}

void ThumbStore::enqueue(const QString& key, const QByteArray& jpeg) {
  {
    std::lock_guard lock(mu_);
    jobs_.emplace_back(key, jpeg);
  }
  cv_.notify_one();
}

void ThumbStore::decodeLoop() {
  for (;;) {
    std::pair<QString, QByteArray> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    QImage image = decode(job.second);
    if (image.isNull()) continue;  // not a picture worth keeping
    // The store joins this thread before it goes, so it is still there to queue to.
    QMetaObject::invokeMethod(this, [this, key = std::move(job.first), jpeg = std::move(job.second),
                                     image = std::move(image)] { take(key, jpeg, image); }, Qt::QueuedConnection);
  }
}

void ThumbStore::take(const QString& key, const QByteArray& jpeg, const QImage& image) {
  bytes_[key] = jpeg;
  times_[key] = QDateTime::currentDateTime();
  images_[key] = image;
  emit changed();
  if (!folder_) return;
  // Written beside and renamed over the old picture, so a reader never sees half of one.
  QSaveFile f(*folder_ + QLatin1Char('/') + key + kExt);
  if (f.open(QIODevice::WriteOnly) && f.write(jpeg) == jpeg.size()) f.commit();
}

std::optional<QImage> ThumbStore::image(const QString& target) const {
  auto it = images_.find(_encode(target));
  if (it == images_.end()) return std::nullopt;
  return it->second;
}

std::optional<QByteArray> ThumbStore::of(const QString& target) const {
  auto it = bytes_.find(_encode(target));
  if (it == bytes_.end()) return std::nullopt;
  return it->second;
}

std::optional<QDateTime> ThumbStore::timeOf(const QString& target) const {
  auto it = times_.find(_encode(target));
  if (it == times_.end()) return std::nullopt;
  return it->second;
}

void ThumbStore::remove(const QString& target) {
  const QString key = _encode(target);
  bytes_.erase(key);
  times_.erase(key);
  images_.erase(key);
  gates_.erase(key);  // a picture still waiting in its gap goes with it
  emit changed();
  if (folder_) QFile::remove(*folder_ + QLatin1Char('/') + key + kExt);
}

}  // namespace zelk::app
