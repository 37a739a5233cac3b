#pragma once
#include <map>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/applog.hpp"
#include "core/host_api.hpp"
#include "qt_app.hpp"

namespace zelk::app::testing {

// An HTTP server on loopback that answers every request with one fixed status and body, and keeps
// the token each request carried.
class FakeApi {
 public:
  FakeApi(int status, QByteArray body, quint16 port = 0) : status_(status), body_(std::move(body)) {
    app();
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, port));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          buf_[s] += s->readAll();
          const QByteArray& b = buf_[s];
          if (!b.contains("\r\n\r\n")) return;
          for (const QByteArray& line : b.left(b.indexOf("\r\n\r\n")).split('\n')) {
            if (line.toLower().startsWith("x-zelk-token:")) tokens.append(line.mid(13).trimmed());
          }
          s->write("HTTP/1.1 " + QByteArray::number(status_) + " X\r\ncontent-length: " +
                   QByteArray::number(body_.size()) + "\r\nconnection: close\r\n\r\n" + body_);
          s->disconnectFromHost();
        });
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  void answer(int status, QByteArray body) {
    status_ = status;
    body_ = std::move(body);
  }
  QList<QByteArray> tokens;

 private:
  QTcpServer server_;
  int status_;
  QByteArray body_;
  std::map<QTcpSocket*, QByteArray> buf_;
};

// The app's folders (LOCALAPPDATA, APPDATA) in a temporary folder: the discovery files that point the
// app at an agent's API, and the app's log.
class AppFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(dir_.isValid());
    qputenv("LOCALAPPDATA", (dir_.path() + "/local").toUtf8());
    qputenv("APPDATA", (dir_.path() + "/roaming").toUtf8());
    AppLog::resetForTests();
    HostApi::lastProblem = HostProblem::none;
  }
  void TearDown() override {
    qunsetenv("LOCALAPPDATA");
    qunsetenv("APPDATA");
  }
  void write(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  QString panel() const { return dir_.path() + "/local/ZelkRemote/panel.json"; }
  QString config() const { return dir_.path() + "/roaming/ZelkRemote/config.json"; }
  QString log() const {
    QFile f(dir_.path() + "/local/ZelkRemote/app.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  QTemporaryDir dir_;
};

}  // namespace zelk::app::testing
