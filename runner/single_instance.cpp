#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QLocalSocket>
#include <cerrno>

namespace zelk::runner {

QString runtimeFolder() {
  QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!folder.isEmpty()) return folder;
  folder = QStringLiteral("/tmp/zelkremote-%1").arg(::getuid());
  ::mkdir(QFile::encodeName(folder).constData(), 0700);
  return folder;
}

InstanceLock acquireInstanceLock(const QString& folder, const QString& name) {
  // Judged by what was opened, never through a link: a folder someone else made or may write to in a
  // shared place is not trusted.
  const int dirfd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return InstanceLock::unavailable;
  struct stat st {};
  if (::fstat(dirfd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
    ::close(dirfd);
    return InstanceLock::unavailable;
  }
  const int fd = ::openat(dirfd, QFile::encodeName(name + QStringLiteral(".lock")).constData(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(dirfd);
  if (fd < 0) return InstanceLock::unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? InstanceLock::heldByAnother : InstanceLock::unavailable;
  }
  // The descriptor stays open until the process ends, and the kernel drops the lock with it.
  return InstanceLock::acquired;
}

InstanceServer::InstanceServer(std::function<void()> show, QObject* parent)
    : QObject(parent), show_(std::move(show)) {
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_.nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      connect(s, &QLocalSocket::readyRead, s, [this, s] {
        if (!s->canReadLine()) {
          // Nobody has a reason to send more than the one short line.
          if (s->bytesAvailable() > 64) s->abort();
          return;
        }
        const QByteArray line = s->readLine().trimmed();
        if (line == "show" && show_) show_();
        s->write("ok\n");
        s->disconnectFromServer();
      });
    }
  });
}

bool InstanceServer::listen(const QString& folder, const QString& name) {
  const QString path = folder + u'/' + name;
  QLocalServer::removeServer(path);
  return server_.listen(path);
}

bool askFirstInstanceToShow(const QString& folder, const QString& name) {
  QLocalSocket s;
  s.connectToServer(folder + u'/' + name);
  if (!s.waitForConnected(2000)) return false;
  s.write("show\n");
  if (!s.waitForBytesWritten(2000)) return false;
  // The answer comes once the window was asked forward, so the caller ends after it.
  while (!s.canReadLine())
    if (!s.waitForReadyRead(3000)) return false;
  return s.readLine().trimmed() == "ok";
}

}  // namespace zelk::runner
