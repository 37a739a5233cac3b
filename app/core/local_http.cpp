#include "core/local_http.hpp"

#include <unistd.h>

#include <algorithm>

#include <QHostAddress>
#include <QNetworkProxy>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

namespace zelk::app {

namespace {

// The longest pause between two looks for the server side: on loopback it is in the table by the time
// the connection is reported, unless the listener's kernel keeps no state before the last handshake
// packet (SYN cookies), which it then handles within moments.
constexpr int kLookPauseMaxMs = 50;

class Exchange : public QObject {
 public:
  Exchange(quint16 port, LocalRequest request, int timeoutMs, std::function<void(LocalReply)> done, PeerLookup lookup)
      : port_(port), request_(std::move(request)), done_(std::move(done)), lookup_(std::move(lookup)) {
    if (!lookup_) lookup_ = [](quint16 server, quint16 client) { return connectionServerSide(server, client); };
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
      LocalReply r;
      if (looking_ && lastLook_.owner == ApiPeer::missing) {
        r.error = QStringLiteral("bağlantının karşı ucu soket tablosunda bulunamadı");
        r.refusedOwner = ApiPeer::missing;
      } else {
        r.error = QStringLiteral("zaman aşımı");
      }
      finish(std::move(r));
    });
    // Only this computer's loopback, never through a proxy, whatever the environment names.
    socket_.setProxy(QNetworkProxy::NoProxy);
    connect(&socket_, &QTcpSocket::connected, this, [this] { look(); });
    connect(&socket_, &QTcpSocket::readyRead, this, [this] { read(); });
    connect(&socket_, &QTcpSocket::disconnected, this, [this] { closed(); });
    connect(&socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
      // The end of an answer read to the connection's close comes this way too.
      if (e == QAbstractSocket::RemoteHostClosedError) return closed();
      finish(failure(socket_.errorString()));
    });
    timer_.start(timeoutMs);
    socket_.connectToHost(QHostAddress(QHostAddress::LocalHost), port_);
  }

 private:
  static LocalReply failure(QString why) {
    LocalReply r;
    r.error = std::move(why);
    return r;
  }

  // Writes only once the connection's server side is this user's or root's.
  void look() {
    if (finished_) return;
    looking_ = true;
    lastLook_ = judgePeer(lookup_(port_, socket_.localPort()), ::getuid());
    switch (lastLook_.owner) {
      case ApiPeer::trusted:
        looking_ = false;
        return send();
      case ApiPeer::missing:
        QTimer::singleShot(pause_, this, [this] { look(); });
        pause_ = std::min(pause_ * 2, kLookPauseMaxMs);
        return;
      case ApiPeer::foreign: {
        LocalReply r = failure(QStringLiteral("başka bir kullanıcının dinleyicisi (uid ") +
                               QString::number(lastLook_.foreignUid) + u')');
        r.refusedOwner = ApiPeer::foreign;
        r.foreignUid = lastLook_.foreignUid;
        return finish(std::move(r));
      }
      case ApiPeer::unknown: {
        LocalReply r = failure(QStringLiteral("soket tablosu okunamadı"));
        r.refusedOwner = ApiPeer::unknown;
        return finish(std::move(r));
      }
    }
  }

  void send() {
    QByteArray out = request_.method + ' ' + request_.path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     QByteArray::number(port_) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : request_.headers) out += name + ": " + value + "\r\n";
    if (request_.method != "GET" || !request_.body.isEmpty())
      out += "Content-Length: " + QByteArray::number(request_.body.size()) + "\r\n";
    out += "\r\n" + request_.body;
    sent_ = true;
    socket_.write(out);
  }

  void read() {
    if (finished_) return;
    in_ += socket_.readAll();
    if (!sent_) return finish(failure(QStringLiteral("istekten önce yanıt geldi")));
    if (!headDone_) {
      const qsizetype end = in_.indexOf("\r\n\r\n");
      if (end < 0) {
        if (in_.size() > kLocalHeaderLimit) finish(failure(QStringLiteral("yanıt başlığı çok büyük")));
        return;
      }
      if (end > kLocalHeaderLimit) return finish(failure(QStringLiteral("yanıt başlığı çok büyük")));
      if (QString why = head(in_.left(end)); !why.isEmpty()) return finish(failure(why));
      headDone_ = true;
      in_.remove(0, end + 4);
    }
    if (in_.size() > kLocalBodyLimit) return finish(failure(QStringLiteral("yanıt çok büyük")));
    if (length_ >= 0 && in_.size() >= length_) answered();
  }

  // The status line and the headers; the reason when they cannot be read.
  QString head(const QByteArray& text) {
    const QList<QByteArray> lines = text.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    bool ok = false;
    status_ = first.size() >= 2 && first[0].startsWith("HTTP/1.") && first[1].size() == 3 ? first[1].toInt(&ok) : 0;
    if (!ok || status_ < 100) return QStringLiteral("geçersiz HTTP yanıtı");
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray& line = lines[i];
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) return QStringLiteral("geçersiz HTTP yanıtı");
      const QByteArray name = line.left(colon).trimmed().toLower(), value = line.mid(colon + 1).trimmed();
      if (name == "transfer-encoding") return QStringLiteral("desteklenmeyen aktarım kodlaması");
      if (name != "content-length") continue;
      bool digits = !value.isEmpty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      const qint64 n = digits ? value.toLongLong(&digits) : -1;
      if (!digits || (length_ >= 0 && n != length_)) return QStringLiteral("geçersiz içerik uzunluğu");
      if (n > kLocalBodyLimit) return QStringLiteral("yanıt çok büyük");
      length_ = n;
    }
    return {};
  }

  void closed() {
    if (finished_) return;
    if (socket_.bytesAvailable() > 0) read();
    if (finished_) return;
    // Without a length the answer ends with the connection.
    if (headDone_ && length_ < 0) return answered();
    finish(failure(sent_ ? QStringLiteral("yanıt yarıda kesildi") : QStringLiteral("bağlantı kapandı")));
  }

  void answered() {
    LocalReply r;
    r.status = status_;
    r.body = length_ >= 0 ? in_.left(length_) : in_;
    finish(std::move(r));
  }

  void finish(LocalReply r) {
    if (finished_) return;
    finished_ = true;
    timer_.stop();
    socket_.disconnect(this);
    socket_.abort();
    // Later, as every outcome is, so a caller never sees its callback run inside its own call.
    QTimer::singleShot(0, [done = std::move(done_), r = std::move(r)] { done(r); });
    deleteLater();
  }

  quint16 port_;
  LocalRequest request_;
  std::function<void(LocalReply)> done_;
  PeerLookup lookup_;
  QTcpSocket socket_;
  QTimer timer_;
  ApiPeer lastLook_;
  bool looking_ = false;
  int pause_ = 1;
  bool sent_ = false;
  bool finished_ = false;
  bool headDone_ = false;
  int status_ = 0;
  qint64 length_ = -1;
  QByteArray in_;
};

}  // namespace

void localExchange(quint16 port, const LocalRequest& request, int timeoutMs, std::function<void(LocalReply)> done,
                   PeerLookup lookup) {
  new Exchange(port, request, timeoutMs, std::move(done), std::move(lookup));
}

}  // namespace zelk::app
