#include "core/start_failure.hpp"

#include <unistd.h>

#include "core/host_api.hpp"

namespace zelk::app {

StartFailure diagnoseStartFailure() {
  StartFailure f;
  const StartAttempt attempt = HostApi::lastStart;
  if (attempt.outcome == StartAttempt::notFound) {
    f.kind = StartFailure::notFound;
    f.lookedIn = SystemHostProcess::hostExecutablePlaces();
    return f;
  }
  if (attempt.outcome == StartAttempt::notStarted) {
    f.kind = StartFailure::notStarted;
    f.program = attempt.program;
    return f;
  }
  if (HostApi::lastProblem == HostProblem::foreignHost) {
    f.kind = StartFailure::foreignCopy;
    return f;
  }
  if (HostApi::serviceRunning()) {
    f.kind = StartFailure::serviceSilent;
    return f;
  }
  f.port = HostApi::discoveryPorts().value(0, HostApi::kDefaultPort);
  const uid_t me = ::getuid();
  bool own = false;
  for (const TcpSocketRow& l : HostApi::apiListener(f.port).sockets) {
    if (l.uid != me && l.uid != 0) {
      f.kind = StartFailure::portTaken;
      f.uid = l.uid;
      return f;
    }
    own = true;
  }
  if (own) {
    f.kind = StartFailure::silent;
    return f;
  }
  f.kind = StartFailure::ended;
  f.log = HostApi::agentLogPath();
  return f;
}

QString startFailureText(const S& s, const StartFailure& f) {
  const QString port = QString::number(f.port);
  switch (f.kind) {
    case StartFailure::notFound:
      return s.t(QStringLiteral("start_cause_not_found"), {{QStringLiteral("paths"), f.lookedIn.join(QStringLiteral(", "))}});
    case StartFailure::notStarted:
      return s.t(QStringLiteral("start_cause_not_started"), {{QStringLiteral("path"), f.program}});
    case StartFailure::foreignCopy:
      return s.t(QStringLiteral("host_foreign"));
    case StartFailure::serviceSilent:
      return s.t(QStringLiteral("start_cause_service_silent"));
    case StartFailure::portTaken:
      return s.t(QStringLiteral("start_cause_port_taken"),
                 {{QStringLiteral("port"), port}, {QStringLiteral("uid"), QString::number(f.uid)}});
    case StartFailure::ended:
      return s.t(QStringLiteral("start_cause_ended"), {{QStringLiteral("log"), f.log}});
    case StartFailure::silent:
      return s.t(QStringLiteral("start_cause_silent"), {{QStringLiteral("port"), port}});
  }
  return {};
}

}  // namespace zelk::app
