#pragma once
// Why a start of this computer's host agent ended without an answer, in words the user can act on: the
// program is missing (and where it was looked for), could not be run, ended at once, or runs but does not
// answer, or the port is held by another user or by an agent whose token the app does not have.
#include <sys/types.h>

#include <QString>
#include <QStringList>

#include "core/strings.hpp"

namespace zelk::app {

struct StartFailure {
  enum Kind {
    notFound,       // no agent executable: `lookedIn`
    notStarted,     // `program` could not be run
    foreignCopy,    // an agent answers, but not to the token the app has
    serviceSilent,  // the service runs, its agent does not answer
    portTaken,      // another user listens on the local API's `port`: `uid`
    ended,          // nothing of this user's or root's listens: the agent ended; its `log` says why
    silent,         // an agent of this user's or root's listens on `port` and does not answer
  } kind = ended;
  QStringList lookedIn;
  QString program;
  int port = 0;
  uid_t uid = 0;
  QString log;

  bool operator==(const StartFailure&) const = default;
};

// Reads why the last start failed from what it left: the start attempt, the discovery's outcome, the
// service, and the listeners on the local API's port.
StartFailure diagnoseStartFailure();

// The reason as one sentence in the language of `s`.
QString startFailureText(const S& s, const StartFailure& f);

}  // namespace zelk::app
