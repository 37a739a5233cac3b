#include "core/target.hpp"

#include <QRegularExpression>

namespace zelk::app {

std::optional<Target> Target::parse(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  QString compact;
  for (QChar c : trimmed)
    if (!c.isSpace() && c != u'-') compact += c;
  static const QRegularExpression nineDigits(QStringLiteral("^[0-9]{9}$"));
  if (nineDigits.match(compact).hasMatch()) {
    Target t;
    t.isId = true;
    t.target = compact;
    return t;
  }
  static const QRegularExpression ipv6(QStringLiteral("^\\[([0-9a-fA-F:]+)\\](?::([0-9]+))?$"));
  static const QRegularExpression name(QStringLiteral("^([A-Za-z0-9.\\-]+)(?::([0-9]{1,5}))?$"));
  auto m = ipv6.match(trimmed);
  if (!m.hasMatch()) m = name.match(trimmed);
  if (!m.hasMatch()) return std::nullopt;
  bool ok = false;
  int port = m.captured(2).toInt(&ok, 10);
  // A port too long to parse falls back to the default, as an absent one does; the connection to an
  // unusable port fails on its own.
  if (!ok) port = kDefaultPort;
  return direct(m.captured(1), port);
}

Target Target::direct(const QString& host, int port) {
  Target t;
  t.host = host;
  t.port = port;
  t.target = host + u':' + QString::number(port);
  return t;
}

QString Target::display() const {
  if (!isId) return target;
  return target.left(3) + u' ' + target.mid(3, 3) + u' ' + target.mid(6);
}

}  // namespace zelk::app
