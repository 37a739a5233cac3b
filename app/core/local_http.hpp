#pragma once
// One HTTP/1.1 exchange with the host agent's local API on 127.0.0.1, on a connection the app checks
// before it writes a byte: the request (and the token in it) goes out only when the kernel's socket table
// shows the connection's server side as this user's or root's. A check of the listeners made before
// connecting would leave a gap in which another user could take the port.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <optional>

#include "core/socket_table.hpp"

namespace zelk::app {

struct LocalReply {
  int status = 0;   // the HTTP status; 0 when no answer came
  QByteArray body;
  QString error;    // empty when an answer came
  // Why the request was held back: who holds (or that nobody showed, or nobody could tell who holds) the
  // connection's other end. None when it was not held back.
  std::optional<ApiPeer::Owner> refusedOwner;
  uid_t foreignUid = 0;
};

struct LocalRequest {
  QByteArray method;  // "GET" or "POST"
  QByteArray path;
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
};

// Bounds of an answer: a status document is a few kilobytes.
constexpr qint64 kLocalHeaderLimit = 16 * 1024;
constexpr qint64 kLocalBodyLimit = 1024 * 1024;

// The owner of this connection's server side, found in the socket table (tests put a stand-in here).
using PeerLookup = std::function<std::optional<QList<TcpSocketRow>>(quint16 serverPort, quint16 clientPort)>;

// Sends `request` to 127.0.0.1:`port` and gives the outcome once, later on the calling thread's event
// loop: the answer, or the failure, or "zaman aşımı" after `timeoutMs` for the whole exchange.
void localExchange(quint16 port, const LocalRequest& request, int timeoutMs, std::function<void(LocalReply)> done,
                   PeerLookup lookup = {});

}  // namespace zelk::app
