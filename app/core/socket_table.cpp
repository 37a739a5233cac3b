#include "core/socket_table.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include <QDir>
#include <QFile>

namespace zelk::app {

namespace {

constexpr int kListenState = 0x0A;
// A server side that has not closed: accepted (or waiting in the accept queue), or still completing the
// handshake (the kernel lists the pending request with the listener's owner).
constexpr int kEstablished = 0x01, kSynReceived = 0x03;

// The kernel prints an address as 32-bit words in the machine's own byte order: copying each word back
// into memory gives the address's bytes in network order.
std::optional<QByteArray> addressBytes(const QByteArray& hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  QByteArray out;
  for (qsizetype i = 0; i < hex.size(); i += 8) {
    bool ok = false;
    const quint32 word = hex.mid(i, 8).toUInt(&ok, 16);
    if (!ok) return std::nullopt;
    char bytes[4];
    std::memcpy(bytes, &word, 4);
    out.append(bytes, 4);
  }
  return out;
}

// 127.0.0.1 as address bytes.
const QByteArray& loopback4() {
  static const QByteArray a("\x7f\x00\x00\x01", 4);
  return a;
}

// The IPv4 address that an IPv4-mapped IPv6 address (::ffff:a.b.c.d, 16 bytes) stands for; none for any
// other.
std::optional<QByteArray> mappedIpv4(const QByteArray& a) {
  static const QByteArray prefix = QByteArray(10, '\0') + QByteArray("\xff\xff", 2);
  if (a.size() != 16 || !a.startsWith(prefix)) return std::nullopt;
  return a.mid(12);
}

// Whether `a` (4 or 16 bytes) is 127.0.0.1 itself, or its IPv4-mapped form.
bool isLoopback4(const QByteArray& a) {
  if (a.size() == 4) return a == loopback4();
  const auto v4 = mappedIpv4(a);
  return v4 && *v4 == loopback4();
}

// An "address:port" column as address bytes and port.
std::optional<std::pair<QByteArray, quint16>> endpoint(const QByteArray& column) {
  const qsizetype colon = column.indexOf(':');
  if (colon < 0) return std::nullopt;
  bool ok = false;
  const uint port = column.mid(colon + 1).toUInt(&ok, 16);
  if (!ok || port > 0xFFFF) return std::nullopt;
  auto address = addressBytes(column.left(colon));
  if (!address) return std::nullopt;
  return std::pair{*address, static_cast<quint16>(port)};
}

// Whether a connection to 127.0.0.1 reaches a socket bound to `a` (4 or 16 bytes).
bool reachesLoopback(const QByteArray& a) {
  if (a.size() == 4) return a == loopback4() || a == QByteArray(4, '\0');
  if (a == QByteArray(16, '\0')) return true;  // "::" takes IPv4 connections unless set v6-only
  const auto v4 = mappedIpv4(a);
  return v4 && reachesLoopback(*v4);
}

// The socket's owner and inode from a row's columns (uid is the eighth, inode the tenth).
std::optional<TcpSocketRow> ownerAndInode(const QList<QByteArray>& f) {
  bool uidOk = false, inodeOk = false;
  const uint uid = f[7].toUInt(&uidOk);
  const quint64 inode = f[9].toULongLong(&inodeOk);
  if (!uidOk || !inodeOk) return std::nullopt;
  return TcpSocketRow{static_cast<uid_t>(uid), inode};
}

// The owner and inode of each row of a table (whose first line names the columns) that `keep` takes,
// given the row's columns and its state: sl local_address rem_address st tx_queue:rx_queue tr:tm->when
// retrnsmt uid timeout inode ...
template <typename Keep>
QList<TcpSocketRow> ownersOfRows(const QByteArray& table, Keep keep) {
  QList<TcpSocketRow> found;
  const QList<QByteArray> lines = table.split('\n');
  for (qsizetype n = 1; n < lines.size(); ++n) {
    const QList<QByteArray> f = lines[n].simplified().split(' ');
    if (f.size() < 10) continue;
    bool ok = false;
    const int state = f[3].toInt(&ok, 16);
    if (!ok || !keep(f, state)) continue;
    if (const auto owner = ownerAndInode(f)) found.append(*owner);
  }
  return found;
}

// Both of the kernel's tables under `procNet`, IPv4 and IPv6 (which a kernel without IPv6 lacks), each
// through `parse`; none when one cannot be read.
template <typename Parse>
std::optional<QList<TcpSocketRow>> readTables(const QString& procNet, Parse parse) {
  QList<TcpSocketRow> all;
  for (const bool v6 : {false, true}) {
    QFile f(procNet + (v6 ? QStringLiteral("/tcp6") : QStringLiteral("/tcp")));
    if (v6 && !f.exists()) continue;
    // The kernel gives these files no size: read to the end.
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    all += parse(f.readAll(), v6);
  }
  return all;
}

// Whose the rows of one lookup are: the one judgement behind both the listeners' and a connection's
// server side's; each record names the outcomes in its own terms.
struct OwnersVerdict {
  enum Owners { unreadable, noRow, trusted, foreign } owners = noRow;
  uid_t foreignUid = 0;  // the first row of another user, when `foreign`
};

OwnersVerdict judgeOwners(const std::optional<QList<TcpSocketRow>>& rows, uid_t me) {
  if (!rows) return {OwnersVerdict::unreadable};
  if (rows->isEmpty()) return {OwnersVerdict::noRow};
  // Root's socket is trusted too: the service's agent listens as root.
  for (const TcpSocketRow& r : *rows) {
    if (r.uid != me && r.uid != 0) return {OwnersVerdict::foreign, r.uid};
  }
  return {OwnersVerdict::trusted};
}

}  // namespace

QList<TcpSocketRow> loopbackListeners(const QByteArray& table, bool v6, quint16 port) {
  return ownersOfRows(table, [v6, port](const QList<QByteArray>& f, int state) {
    if (state != kListenState) return false;
    const qsizetype colon = f[1].indexOf(':');
    if (colon < 0) return false;
    bool ok = false;
    const quint16 localPort = static_cast<quint16>(f[1].mid(colon + 1).toUInt(&ok, 16));
    if (!ok || localPort != port) return false;
    const auto address = addressBytes(f[1].left(colon));
    return address && address->size() == (v6 ? 16 : 4) && reachesLoopback(*address);
  });
}

std::optional<QList<TcpSocketRow>> loopbackListeners(quint16 port, const QString& procNet) {
  return readTables(procNet, [port](const QByteArray& table, bool v6) { return loopbackListeners(table, v6, port); });
}

bool holdsSocket(pid_t pid, quint64 inode, const QString& procRoot) {
  const QByteArray target = "socket:[" + QByteArray::number(inode) + ']';
  const QDir fds(procRoot + u'/' + QString::number(pid) + QStringLiteral("/fd"));
  for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
    // The link's own text: it names no file, so nothing may resolve it.
    char link[64];
    const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), link, sizeof link);
    if (n > 0 && QByteArray(link, n) == target) return true;
  }
  return false;
}

QList<pid_t> socketHolders(quint64 inode, uid_t uid, const QString& procRoot) {
  QList<pid_t> pids;
  const QDir root(procRoot);
  for (const QString& entry : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool ok = false;
    const qint64 pid = entry.toLongLong(&ok);
    if (!ok || pid <= 0) continue;
    struct stat st{};
    if (::stat(QFile::encodeName(root.filePath(entry)).constData(), &st) != 0 || st.st_uid != uid) continue;
    if (holdsSocket(static_cast<pid_t>(pid), inode, procRoot)) pids.append(static_cast<pid_t>(pid));
  }
  return pids;
}

QList<TcpSocketRow> connectionServerSide(const QByteArray& table, bool v6, quint16 serverPort, quint16 clientPort) {
  return ownersOfRows(table, [v6, serverPort, clientPort](const QList<QByteArray>& f, int state) {
    if (state != kEstablished && state != kSynReceived) return false;
    const auto local = endpoint(f[1]), remote = endpoint(f[2]);
    if (!local || !remote || local->second != serverPort || remote->second != clientPort) return false;
    return local->first.size() == (v6 ? 16 : 4) && isLoopback4(local->first) && isLoopback4(remote->first);
  });
}

std::optional<QList<TcpSocketRow>> connectionServerSide(quint16 serverPort, quint16 clientPort, const QString& procNet) {
  return readTables(procNet, [serverPort, clientPort](const QByteArray& table, bool v6) {
    return connectionServerSide(table, v6, serverPort, clientPort);
  });
}

ApiPeer judgePeer(const std::optional<QList<TcpSocketRow>>& serverSides, uid_t me) {
  const OwnersVerdict v = judgeOwners(serverSides, me);
  ApiPeer out;
  out.foreignUid = v.foreignUid;
  switch (v.owners) {
    case OwnersVerdict::unreadable: out.owner = ApiPeer::unknown; break;
    // Not yet in the table: the caller looks again.
    case OwnersVerdict::noRow: out.owner = ApiPeer::missing; break;
    case OwnersVerdict::trusted: out.owner = ApiPeer::trusted; break;
    case OwnersVerdict::foreign: out.owner = ApiPeer::foreign; break;
  }
  return out;
}

ApiListener judgeListeners(const std::optional<QList<TcpSocketRow>>& listeners, uid_t me) {
  const OwnersVerdict v = judgeOwners(listeners, me);
  ApiListener out;
  out.foreignUid = v.foreignUid;
  if (listeners) out.sockets = *listeners;
  switch (v.owners) {
    case OwnersVerdict::unreadable: out.owner = ApiListener::unknown; break;
    case OwnersVerdict::noRow: out.owner = ApiListener::none; break;
    case OwnersVerdict::trusted: out.owner = ApiListener::trusted; break;
    case OwnersVerdict::foreign: out.owner = ApiListener::foreign; break;
  }
  return out;
}

}  // namespace zelk::app
