#include "core/target.hpp"

#include <QHostAddress>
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
  if (!m.hasMatch()) return legacyIpv6(trimmed);
  bool ok = false;
  int port = m.captured(2).toInt(&ok, 10);
  // A port too long to parse falls back to the default, as an absent one does; the connection to an
  // unusable port fails on its own.
  if (!ok) port = kDefaultPort;
  return direct(m.captured(1), port);
}

// Earlier versions stored an IPv6 target without brackets ("fe80::1:21118"). Such a text is read back
// only where it cannot mean anything else: the whole text is no IPv6 address (a port of five digits is
// no address group), while the part before the last colon is one. It keeps its stored text as `target`,
// so the saved computer's password and thumbnail still belong to it.
std::optional<Target> Target::legacyIpv6(const QString& text) {
  static const QRegularExpression form(QStringLiteral("^([0-9a-fA-F:]+):([0-9]{1,5})$"));
  const auto m = form.match(text);
  if (!m.hasMatch()) return std::nullopt;
  QHostAddress whole, host;
  if (whole.setAddress(text) && whole.protocol() == QAbstractSocket::IPv6Protocol) return std::nullopt;
  if (!host.setAddress(m.captured(1)) || host.protocol() != QAbstractSocket::IPv6Protocol) return std::nullopt;
  Target t = direct(m.captured(1), m.captured(2).toInt());
  t.target = text;
  return t;
}

Target Target::direct(const QString& host, int port) {
  Target t;
  t.host = host;
  t.port = port;
  // An IPv6 host keeps its brackets, so the text parses back to the same host and port.
  t.target = (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(port);
  return t;
}

QString Target::display() const {
  if (!isId) return target;
  return target.left(3) + u' ' + target.mid(3, 3) + u' ' + target.mid(6);
}

}  // namespace zelk::app
