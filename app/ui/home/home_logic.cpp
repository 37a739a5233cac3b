#include "ui/home/home_logic.hpp"

#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>

#include "core/target.hpp"
#include "ui/views/controls.hpp"
#include "ui/views/theme.hpp"

namespace zelk::app {

HomeLayout homeLayoutFor(int windowWidth) {
  if (!isWide(windowWidth)) return HomeLayout::bottomBar;
  return windowWidth < 1040 ? HomeLayout::compactSidebar : HomeLayout::fullSidebar;
}

int sidebarWidth(HomeLayout l) {
  switch (l) {
    case HomeLayout::bottomBar: return 0;
    case HomeLayout::compactSidebar: return 76;
    case HomeLayout::fullSidebar: return 228;
  }
  return 0;
}

GridGeometry gridGeometry(double width, double textScale) {
  const int n = std::max(1, int(std::ceil((width + 16) / 316)));
  const double cell = (width - (n - 1) * 16) / n;
  return {n, cell, cell * 10 / 16 + 64 * textScale};
}

QList<SavedComputer> searchDevices(const QList<SavedComputer>& items, const QString& text) {
  const QString q = text.trimmed().toLower();
  if (q.isEmpty()) return items;
  QString digits = q;
  digits.remove(QRegularExpression(QStringLiteral("\\s")));
  QList<SavedComputer> out;
  for (const SavedComputer& c : items) {
    if (c.title().toLower().contains(q) || c.hostName.toLower().contains(q) ||
        (!digits.isEmpty() && c.target.contains(digits)))
      out << c;
  }
  return out;
}

const OpenSession* openTabOf(const SavedComputer& c, const OpenSessions& sessions) {
  for (const OpenSession& s : sessions.sessions())
    if (s.target.target == c.target) return &s;
  return nullptr;
}

bool passesFilter(const QString& filter, const SavedComputer& c, const OpenSessions& sessions) {
  if (filter == QLatin1String("fav")) return c.favorite;
  if (filter == QLatin1String("saved")) return c.hasPassword;
  if (filter == QLatin1String("open")) return sessions.isOpen(c.target);
  return true;
}

int filterCount(const QString& filter, const QList<SavedComputer>& items, const OpenSessions& sessions) {
  return int(std::count_if(items.begin(), items.end(),
                           [&](const SavedComputer& c) { return passesFilter(filter, c, sessions); }));
}

QList<SavedComputer> recentDevices(QList<SavedComputer> items, int windowWidth) {
  std::stable_sort(items.begin(), items.end(),
                   [](const SavedComputer& a, const SavedComputer& b) { return a.lastUsed > b.lastUsed; });
  const int limit = isWide(windowWidth) ? 8 : 4;
  if (items.size() > limit) items = items.mid(0, limit);
  return items;
}

QString cardDisplay(const SavedComputer& c) {
  const std::optional<Target> t = Target::parse(c.target);
  return t ? t->display() : c.target;
}

QString cardTitle(const SavedComputer& c) {
  if (!c.name.isEmpty()) return c.name;
  if (!c.hostName.isEmpty()) return c.hostName;
  return cardDisplay(c);
}

QString initialsOf(const QString& title) {
  const QStringList parts =
      title.trimmed().split(QRegularExpression(QStringLiteral("[\\s\\-_]+")), Qt::SkipEmptyParts);
  QString out;
  for (int i = 0; i < std::min<qsizetype>(2, parts.size()); ++i) {
    // The first user-perceived character, which may be several code units.
    QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, parts[i]);
    const qsizetype end = f.toNextBoundary();
    out += parts[i].left(end > 0 ? end : 1);
  }
  return out.isEmpty() ? QStringLiteral("?") : out.toUpper();
}

QColor placeholderAccent(const QString& target) {
  static const QRgb accents[] = {0xFF2D6BF0, 0xFF7C5CFF, 0xFF17A3A3, 0xFFE0663D, 0xFF3A9C5B};
  // FNV-1a over the UTF-16 units: the same colour for a computer on every run and machine.
  quint32 h = 2166136261u;
  for (QChar ch : target) {
    h ^= ch.unicode();
    h *= 16777619u;
  }
  const qint32 signedHash = qint32(h);
  const qint64 magnitude = signedHash < 0 ? -qint64(signedHash) : qint64(signedHash);
  return QColor::fromRgba(accents[magnitude % 5]);
}

HostBadgeState hostBadgeState(HostPhase phase, bool online, bool serverSet) {
  switch (phase) {
    case HostPhase::running:
      if (online) return {Brand::green, false, QStringLiteral("status_ready")};
      return {Brand::amber, true, serverSet ? QStringLiteral("status_offline") : QStringLiteral("server_not_set")};
    case HostPhase::starting:
    case HostPhase::unknown:
      return {Brand::amber, true, QStringLiteral("status_starting")};
    case HostPhase::stopped:
    case HostPhase::foreign:
    case HostPhase::failed:
      break;
  }
  return {Brand::red, false, QStringLiteral("status_stopped")};
}

}  // namespace zelk::app
