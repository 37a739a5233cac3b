#pragma once
// Wakes a saved computer: magic packets from this computer to its network, the same request through
// every other connected host, and whether this computer seems to be on the target's network.
#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "core/address_book.hpp"
#include "core/open_sessions.hpp"

namespace zelk::app {

struct WakeResult {
  bool sentLocal = false;
  int relayCount = 0;
  bool sameNetwork = true;
  QString label;  // the target's network with host octets as "x"; empty when no address is known
};

// 102 bytes, or empty when `mac` does not hold exactly 12 hexadecimal digits.
QByteArray magicPacket(const QString& mac);
std::optional<quint32> _ipv4(const QString& text);
// The number of host bits (1-24) that make `bcast` the broadcast of `ip`'s network.
std::optional<int> hostBits(const QString& ip, const QString& bcast);
QString networkLabel(const QString& ip, const QString& bcast);
// The adapter's reported broadcast, only when it is a directed broadcast of the adapter's own address
// (its host bits all ones); a stored record must not send packets anywhere else.
std::optional<QString> checkedBroadcast(const TextMap& adapter);

// What leaves this computer for one adapter: the packet and where it goes, in order (ports 9 then 7).
struct LocalSend {
  QByteArray packet;
  QStringList destinations;
};
std::vector<LocalSend> localPlan(const std::vector<TextMap>& wol);

// This computer's IPv4 addresses without loopback and link-local ones; nothing when they cannot be listed.
std::optional<std::vector<quint32>> localAddresses();
bool sameNetwork(const std::vector<TextMap>& wol, const std::optional<std::vector<quint32>>& local);
bool _onSameNetwork(const std::vector<TextMap>& wol);

struct WakeDeps {
  // Sends one packet to the destinations; true when one went out, `error` set on a failure.
  std::function<bool(const QByteArray& packet, const QStringList& destinations, QString& error)> send;
  std::function<std::optional<std::vector<quint32>>()> addresses;
  static WakeDeps system();
};

// Never fails; `done` runs once, after every relay call has answered. `sessions` outlives the call.
void wakeComputer(const SavedComputer& c, const OpenSessions& sessions, std::function<void(WakeResult)> done,
                  WakeDeps deps = WakeDeps::system());

}  // namespace zelk::app
