#pragma once
// The open session tabs of the main window and which of them is shown. Each tab's screen owns its
// viewer session and reports its state back here. UI thread only.
#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QString>

#include "core/keep_alive.hpp"
#include "core/target.hpp"

namespace zelk::app {

// Asks the tab's connected host to wake another computer; `done` gets whether the host sent it.
using WakeOperation =
    std::function<void(const QString& mac, const std::optional<QString>& bcast, std::function<void(bool)> done)>;

struct OpenSession {
  int id = 0;
  Target target;
  std::optional<QString> password;  // for the first connection attempt only
  bool remember = false;
  QString hostName;
  bool connected = false;
  WakeOperation wake;
};

class OpenSessions : public QObject {
  Q_OBJECT
 public:
  void open(const Target& target, std::optional<QString> password = std::nullopt, bool remember = false);
  void show(std::optional<int> id);
  void close(int id);
  bool isOpen(const QString& target) const;
  int connectedCount() const;
  void update(int id, bool connected, const QString& hostName);
  void setWake(int id, WakeOperation wake);

  const QList<OpenSession>& sessions() const { return sessions_; }
  std::optional<int> selected() const { return selected_; }
  // Whether the shown tab came to be shown because the one shown before it closed, rather than by
  // opening or showing it: its session is then no one's choice to type into.
  bool selectedByClose() const { return selectedByClose_; }

 signals:
  void changed();

 private:
  QList<OpenSession> sessions_;
  std::optional<int> selected_;
  bool selectedByClose_ = false;
  int nextId_ = 1;
};

}  // namespace zelk::app
