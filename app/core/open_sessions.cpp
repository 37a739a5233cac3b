#include "core/open_sessions.hpp"

namespace zelk::app {

void OpenSessions::open(const Target& target, std::optional<QString> password, bool remember) {
  for (const OpenSession& s : sessions_) {
    if (s.target.target == target.target) {
      selected_ = s.id;
      selectedByClose_ = false;
      emit changed();
      return;
    }
  }
  OpenSession s;
  s.id = nextId_++;
  s.target = target;
  s.password = std::move(password);
  s.remember = remember;
  sessions_.push_back(std::move(s));
  selected_ = sessions_.back().id;
  selectedByClose_ = false;
  emit changed();
}

void OpenSessions::show(std::optional<int> id) {
  // Shown again on purpose: from now on the user's choice, though nothing else changes.
  selectedByClose_ = false;
  if (selected_ == id) return;
  selected_ = id;
  emit changed();
}

void OpenSessions::close(int id) {
  qsizetype pos = -1;
  for (qsizetype i = 0; i < sessions_.size(); ++i)
    if (sessions_[i].id == id) pos = i;
  if (pos < 0) return;
  sessions_.removeAt(pos);
  if (selected_ == id) {
    selectedByClose_ = true;
    if (sessions_.isEmpty())
      selected_.reset();
    else
      selected_ = sessions_[std::min(pos, sessions_.size() - 1)].id;
  }
  emit changed();
}

bool OpenSessions::isOpen(const QString& target) const {
  for (const OpenSession& s : sessions_)
    if (s.target.target == target) return true;
  return false;
}

int OpenSessions::connectedCount() const {
  int n = 0;
  for (const OpenSession& s : sessions_) n += s.connected ? 1 : 0;
  return n;
}

void OpenSessions::update(int id, bool connected, const QString& hostName) {
  for (OpenSession& s : sessions_) {
    if (s.id != id) continue;
    bool changedAny = false;
    if (s.hostName != hostName) {
      s.hostName = hostName;
      changedAny = true;
    }
    if (s.connected != connected) {
      s.connected = connected;
      changedAny = true;
    }
    if (changedAny) emit changed();
    return;
  }
}

void OpenSessions::setWake(int id, WakeOperation wake) {
  for (OpenSession& s : sessions_)
    if (s.id == id) s.wake = std::move(wake);
}

}  // namespace zelk::app
