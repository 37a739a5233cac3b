#pragma once
// Who listens on a loopback port, read from the kernel's socket table, and which processes hold such a
// listener: the app sends the local API's token only to a listener of its own user or of root, and stops
// only the process that holds the listener it checked.
#include <sys/types.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace zelk::app {

// One TCP socket as a row of /proc/net/tcp or tcp6 shows it: a listener, or one side of a connection.
struct TcpSocketRow {
  uid_t uid = 0;       // the user that made the socket
  quint64 inode = 0;   // the socket's inode: /proc/<pid>/fd/<n> links to "socket:[inode]"
  bool operator==(const TcpSocketRow&) const = default;
};

// The listening sockets in one table text (the kernel's /proc/net/tcp, or tcp6 when `v6`) that a
// connection to 127.0.0.1:`port` can reach: bound to 127.0.0.1 or to the wildcard address (for tcp6: the
// wildcard, which may take IPv4 too, or an IPv4-mapped form of those two). Lines that do not parse are
// skipped.
QList<TcpSocketRow> loopbackListeners(const QByteArray& table, bool v6, quint16 port);

// The same from `procNet`'s "tcp" and "tcp6" (a kernel without IPv6 has no tcp6). None when a table that
// exists cannot be read.
std::optional<QList<TcpSocketRow>> loopbackListeners(quint16 port, const QString& procNet = QStringLiteral("/proc/net"));

// The pids under `procRoot` owned by `uid` that hold the socket `inode` among their descriptors.
// Processes whose descriptors cannot be listed (another user's, unless this one is root) are not seen.
QList<pid_t> socketHolders(quint64 inode, uid_t uid, const QString& procRoot = QStringLiteral("/proc"));

// Whether the process `pid` under `procRoot` holds the socket `inode` among its descriptors.
bool holdsSocket(pid_t pid, quint64 inode, const QString& procRoot = QStringLiteral("/proc"));

// What listens on 127.0.0.1:port, as the app judges it before finding or stopping its agent.
struct ApiListener {
  enum Owner {
    none,     // nobody listens
    trusted,  // every listener is this user's or root's
    foreign,  // another user listens
    unknown,  // the socket table could not be read
  } owner = none;
  uid_t foreignUid = 0;         // the other user, when `foreign`
  QList<TcpSocketRow> sockets;   // the listeners found
};
// Unknown without a table; foreign when any listener is another user's (the first such); none without a
// listener; trusted otherwise. The listeners are kept.
ApiListener judgeListeners(const std::optional<QList<TcpSocketRow>>& listeners, uid_t me);

// The server side of this process's connection from 127.0.0.1:`clientPort` to 127.0.0.1:`serverPort`, as
// one table text shows it (tcp6 when `v6`: a dual-stack listener's accepted socket shows the IPv4-mapped
// addresses there). While the connection waits in the listener's queue the kernel shows it with the
// listener's owner; once accepted, with the owner of the process that accepted it: in both the one who
// reads what is sent. Only the states a live, unclosed server side has count: a closed connection's
// remains show no owner (uid 0) and must not pass for root's.
QList<TcpSocketRow> connectionServerSide(const QByteArray& table, bool v6, quint16 serverPort, quint16 clientPort);
// The same from `procNet`'s "tcp" and "tcp6". None when a table that exists cannot be read.
std::optional<QList<TcpSocketRow>> connectionServerSide(quint16 serverPort, quint16 clientPort,
                                                       const QString& procNet = QStringLiteral("/proc/net"));

// Who reads what this process sends on a connection, as the app judges it before writing a byte.
struct ApiPeer {
  enum Owner {
    trusted,  // this user or root
    foreign,  // another user
    missing,  // no server side in the table (yet)
    unknown,  // the socket table could not be read
  } owner = missing;
  uid_t foreignUid = 0;
};
// Unknown without a table; foreign when any row is another user's (the first such); missing without a
// row; trusted otherwise.
ApiPeer judgePeer(const std::optional<QList<TcpSocketRow>>& serverSides, uid_t me);

}  // namespace zelk::app
