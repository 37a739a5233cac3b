#include "core/wake.hpp"

#include <memory>

#include <QHostAddress>
#include <QNetworkInterface>

#include "core/applog.hpp"
#include "zelk/wol.hpp"

namespace zelk::app {

QByteArray magicPacket(const QString& mac) {
  const auto bytes = wol::parse_mac(mac.toStdString());
  if (!bytes) return {};
  const wol::MagicPacket p = wol::magic_packet(*bytes);
  return QByteArray(reinterpret_cast<const char*>(p.data()), static_cast<qsizetype>(p.size()));
}

std::optional<quint32> _ipv4(const QString& text) {
  if (text.size() > 15) return std::nullopt;
  return wol::parse_ipv4(text.toStdString());
}

std::optional<int> hostBits(const QString& ip, const QString& bcast) {
  const auto a = _ipv4(ip);
  const auto b = _ipv4(bcast);
  if (!a || !b) return std::nullopt;
  std::optional<int> smallest, largestByte;
  for (int n = 1; n <= 24; ++n) {
    if (*b != (*a | ((quint32{1} << n) - 1))) continue;
    if (!smallest) smallest = n;
    if (n % 8 == 0) largestByte = n;
  }
  return largestByte ? largestByte : smallest;
}

QString networkLabel(const QString& ip, const QString& bcast) {
  const auto n = hostBits(ip, bcast);
  QStringList parts = ip.split(QLatin1Char('.'));
  if (!n || parts.size() != 4) return ip;
  const int keep = 4 - (*n + 7) / 8;
  for (int i = keep; i < 4; ++i) parts[i] = QStringLiteral("x");
  return parts.join(QLatin1Char('.'));
}

std::optional<QString> checkedBroadcast(const TextMap& adapter) {
  const QString ip = adapter.value(QStringLiteral("ip"));
  const QString bcast = adapter.value(QStringLiteral("bcast"));
  if (bcast.isEmpty() || bcast == ip || !hostBits(ip, bcast)) return std::nullopt;
  return bcast;
}

std::vector<LocalSend> localPlan(const std::vector<TextMap>& wol) {
  std::vector<LocalSend> out;
  for (const TextMap& e : wol) {
    LocalSend s{magicPacket(e.value(QStringLiteral("mac"))), {QString::fromLatin1(wol::kLimitedBroadcast)}};
    if (s.packet.isEmpty()) continue;
    if (auto b = checkedBroadcast(e)) s.destinations << *b;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::vector<quint32>> localAddresses() {
  std::vector<quint32> out;
  const auto interfaces = QNetworkInterface::allInterfaces();
  for (const QNetworkInterface& i : interfaces) {
    for (const QNetworkAddressEntry& e : i.addressEntries()) {
      const QHostAddress& a = e.ip();
      if (a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback() || a.isLinkLocal()) continue;
      out.push_back(a.toIPv4Address());
    }
  }
  return out;
}

bool sameNetwork(const std::vector<TextMap>& wol, const std::optional<std::vector<quint32>>& local) {
  struct Known {
    quint32 ip;
    int bits;
  };
  std::vector<Known> known;
  for (const TextMap& e : wol) {
    const QString ip = e.value(QStringLiteral("ip"));
    if (ip.isEmpty()) continue;
    const auto n = hostBits(ip, e.value(QStringLiteral("bcast")));
    if (n) known.push_back({*_ipv4(ip), *n});
  }
  if (known.empty()) return true;
  if (!local) return true;
  for (quint32 a : *local)
    for (const Known& k : known)
      if ((a >> k.bits) == (k.ip >> k.bits)) return true;
  return false;
}

bool _onSameNetwork(const std::vector<TextMap>& wol) { return sameNetwork(wol, localAddresses()); }

WakeDeps WakeDeps::system() {
  WakeDeps d;
  d.send = [](const QByteArray& packet, const QStringList& destinations, QString& error) {
    wol::MagicPacket p{};
    if (packet.size() != static_cast<qsizetype>(p.size())) return false;
    std::copy(packet.begin(), packet.end(), p.begin());
    std::vector<std::string> to;
    for (const QString& d : destinations) to.push_back(d.toStdString());
    const wol::SendOutcome o = wol::send_packet(p, to);
    error = QString::fromStdString(o.error);
    return o.sent;
  };
  d.addresses = localAddresses;
  return d;
}

namespace {

// One relay walk: every (session, adapter) call one after another.
struct Relay {
  // Tab ids: the tab's wake operation is looked up at each call, so a tab closed meanwhile (and its
  // session gone) is skipped instead of called.
  const OpenSessions* sessions = nullptr;
  std::vector<int> hosts;
  std::vector<std::pair<QString, std::optional<QString>>> adapters;  // mac, checked broadcast
  std::size_t host = 0, adapter = 0;
  bool anyTrue = false;
  int count = 0;
  std::function<void(int)> finished;

  static void step(const std::shared_ptr<Relay>& r) {
    if (r->host >= r->hosts.size() || r->adapters.empty()) return r->finished(r->count);
    const auto& [mac, bcast] = r->adapters[r->adapter];
    auto answer = [r](bool ok) {
      r->anyTrue = r->anyTrue || ok;
      if (++r->adapter == r->adapters.size()) {
        if (r->anyTrue) ++r->count;
        r->anyTrue = false;
        r->adapter = 0;
        ++r->host;
      }
      step(r);
    };
    for (const OpenSession& s : r->sessions->sessions())
      if (s.id == r->hosts[r->host] && s.wake) return s.wake(mac, bcast, answer);
    answer(false);
  }
};

QString yesNo(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

void wakeComputer(const SavedComputer& c, const OpenSessions& sessions, std::function<void(WakeResult)> done,
                  WakeDeps deps) {
  auto result = std::make_shared<WakeResult>();
  QString firstError;
  for (const LocalSend& s : localPlan(c.wol)) {
    QString error;
    if (deps.send(s.packet, s.destinations, error)) result->sentLocal = true;
    if (!error.isEmpty() && firstError.isEmpty()) firstError = error;
  }
  if (!firstError.isEmpty()) AppLog::i(QStringLiteral("uyandırma: yerel yayın başarısız: ") + firstError);

  auto relay = std::make_shared<Relay>();
  relay->sessions = &sessions;
  for (const OpenSession& s : sessions.sessions())
    if (s.wake && s.connected && s.target.target != c.target) relay->hosts.push_back(s.id);
  for (const TextMap& e : c.wol) relay->adapters.emplace_back(e.value(QStringLiteral("mac")), checkedBroadcast(e));

  result->sameNetwork = sameNetwork(c.wol, deps.addresses());
  for (const TextMap& e : c.wol) {
    const QString ip = e.value(QStringLiteral("ip"));
    if (ip.isEmpty()) continue;
    result->label = networkLabel(ip, e.value(QStringLiteral("bcast")));
    break;
  }
  relay->finished = [result, done = std::move(done)](int count) {
    result->relayCount = count;
    AppLog::i(QStringLiteral("uyandırma: yerel ") + yesNo(result->sentLocal) + QStringLiteral(", aynı ağ ") +
              yesNo(result->sameNetwork) + QStringLiteral(", aracı ") + QString::number(count));
    done(*result);
  };
  Relay::step(relay);
}

}  // namespace zelk::app
