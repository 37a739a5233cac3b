#pragma once
// One runner per user session: the first holds a lock file and a local socket of the same name; a
// later start finds the lock taken and asks the first, through the socket, to bring its window forward.
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <functional>

namespace zelk::runner {

inline constexpr const char* kInstanceName = "ZelkRemoteViewerSingleInstance";

// The user's runtime folder ($XDG_RUNTIME_DIR, else a 0700 folder of the user's own in /tmp).
QString runtimeFolder();

enum class InstanceLock { acquired, heldByAnother, unavailable };

// Takes the lock "<folder>/<name>.lock" for the life of the process. A folder that is a link, is not
// the user's, or that others may write to counts as unavailable.
InstanceLock acquireInstanceLock(const QString& folder, const QString& name = kInstanceName);

// The first instance's side: answers a "show" request by calling `show`.
class InstanceServer : public QObject {
  Q_OBJECT
 public:
  InstanceServer(std::function<void()> show, QObject* parent = nullptr);
  // The socket "<folder>/<name>"; a stale one is replaced (the caller holds the lock).
  bool listen(const QString& folder, const QString& name = kInstanceName);

 private:
  QLocalServer server_;
  std::function<void()> show_;
};

// The second instance's side: asks the first to show its window; false when nobody answered.
bool askFirstInstanceToShow(const QString& folder, const QString& name = kInstanceName);

}  // namespace zelk::runner
