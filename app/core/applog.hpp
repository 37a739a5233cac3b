#pragma once
// The desktop app's diagnostic log: "app.log" in the app's local application-data folder + "ZelkRemote".
// Lines are appended synchronously and flushed one by one; every failure is silent.
#include <optional>

#include <QHash>
#include <QString>

namespace zelk::app {

class AppLog {
 public:
  // Appends one line: local ISO-8601 time, " [", process id, "] ", the message.
  static void i(const QString& message);

  // The log file of this run, chosen (and emptied when above kMaxStartSize) on the first call.
  static std::optional<QString> _f();

  // Only here, once per run, is the size looked at, so one run may grow the file past it.
  static constexpr qint64 kMaxStartSize = 524288;

  // The folder that stands for LOCALAPPDATA: the variable when set and not empty, else the XDG data
  // folder ($XDG_DATA_HOME, else ~/.local/share); nothing when none resolves.
  static std::optional<QString> localAppData();

  // Tests: forget the file chosen, so the next call chooses again.
  static void resetForTests();
};

// Lines about a state the app polls: a line goes to the app log when it differs from the last one written
// for the same topic, so a state that lasts takes one line rather than one a poll. Once the state is good
// again, `settled` forgets the topic's line, so the next trouble is written even when it reads the same.
// Used on one thread.
class StateLog {
 public:
  void note(const QString& topic, const QString& message);
  void settled(const QString& topic) { last_.remove(topic); }

 private:
  QHash<QString, QString> last_;
};

}  // namespace zelk::app
