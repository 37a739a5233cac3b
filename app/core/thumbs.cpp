#include "core/thumbs.hpp"

#include <filesystem>
#include <system_error>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/applog.hpp"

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
    s->bytes_[key] = f.readAll();
    s->times_[key] = fi.lastModified();
  }
  return s;
}

void ThumbStore::save(const QString& target, const QByteArray& jpeg) {
  if (jpeg.size() < 4 || static_cast<unsigned char>(jpeg[0]) != 0xFF || static_cast<unsigned char>(jpeg[1]) != 0xD8)
    return;
  const QString key = _encode(target);
  bytes_[key] = jpeg;
  times_[key] = QDateTime::currentDateTime();
  emit changed();
  if (!folder_) return;
  // Written beside and renamed over the old picture, so a reader never sees half of one.
  QSaveFile f(*folder_ + QLatin1Char('/') + key + kExt);
  if (f.open(QIODevice::WriteOnly) && f.write(jpeg) == jpeg.size()) f.commit();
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
  emit changed();
  if (folder_) QFile::remove(*folder_ + QLatin1Char('/') + key + kExt);
}

}  // namespace zelk::app
