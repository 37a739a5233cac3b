#include "placement.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>
#include <algorithm>
#include <cstdint>

namespace zelk::runner {

SavedPlacement SavedPlacement::of(const QRect& normal, bool maximized) {
  return {normal.left(), normal.top(), normal.left() + normal.width(), normal.top() + normal.height(),
          maximized ? 1u : 0u};
}

QRect SavedPlacement::rect() const {
  return QRect(left, top, static_cast<int>(int64_t{right} - left), static_cast<int>(int64_t{bottom} - top));
}

QByteArray SavedPlacement::encode() const {
  QByteArray b(kSize, '\0');
  auto* d = reinterpret_cast<uchar*>(b.data());
  qToLittleEndian<int32_t>(left, d);
  qToLittleEndian<int32_t>(top, d + 4);
  qToLittleEndian<int32_t>(right, d + 8);
  qToLittleEndian<int32_t>(bottom, d + 12);
  qToLittleEndian<uint32_t>(maximized, d + 16);
  return b;
}

std::optional<SavedPlacement> SavedPlacement::decode(const QByteArray& bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  const auto* d = reinterpret_cast<const uchar*>(bytes.constData());
  return SavedPlacement{qFromLittleEndian<int32_t>(d), qFromLittleEndian<int32_t>(d + 4),
                        qFromLittleEndian<int32_t>(d + 8), qFromLittleEndian<int32_t>(d + 12),
                        qFromLittleEndian<uint32_t>(d + 16)};
}

QPoint SavedPlacement::probePoint() const {
  // Wide arithmetic: stored values come from a file and may be anything.
  const int64_t x = (int64_t{left} + right) / 2;
  const int64_t y = int64_t{top} + kProbeDepth;
  return QPoint(static_cast<int>(x), static_cast<int>(std::min<int64_t>(y, INT32_MAX)));
}

bool SavedPlacement::usable(const std::function<bool(const QPoint&)>& onScreen) const {
  if (int64_t{right} - left < kMinWidth || int64_t{bottom} - top < kMinHeight) return false;
  // A size that no window can take is as broken as a small one.
  if (int64_t{right} - left > INT32_MAX || int64_t{bottom} - top > INT32_MAX) return false;
  return onScreen(probePoint());
}

QString placementPath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/ZelkRemote/PencereYeri");
}

std::optional<SavedPlacement> loadPlacement(const std::function<bool(const QPoint&)>& onScreen) {
  QFile f(placementPath());
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  // One byte more than a record, so that a longer file shows as the wrong size.
  auto p = SavedPlacement::decode(f.read(SavedPlacement::kSize + 1));
  if (!p || !p->usable(onScreen)) return std::nullopt;
  return p;
}

bool storePlacement(const SavedPlacement& p) {
  const QString path = placementPath();
  const QString folder = QFileInfo(path).path();
  if (!QFileInfo::exists(folder)) {
    if (!QDir().mkpath(folder)) return false;
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.write(p.encode());
  return f.commit();
}

}  // namespace zelk::runner
