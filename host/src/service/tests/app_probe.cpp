// The console user's desktop app, as far as its host goes: finds the host through the discovery files
// and asks for its status, with every check the app makes before it sends the token (who listens, who
// holds the server side of its connection). Prints "served <temp_password>" or "none <error>".
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "core/host_api.hpp"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  zelk::app::HostApi::discover([&app](std::shared_ptr<zelk::app::HostApi> api) {
    if (!api) {
      std::printf("none %d\n", static_cast<int>(zelk::app::HostApi::lastProblem));
      std::fflush(stdout);
      app.exit(0);
      return;
    }
    api->status([&app, api](zelk::app::HostApi::Json status) {
      if (status) std::printf("served %s\n", qPrintable(status->value(QStringLiteral("temp_password")).toString()));
      else std::printf("none %s\n", qPrintable(api->lastError()));
      std::fflush(stdout);
      app.exit(0);
    });
  });
  // The app's own waits are bounded; this one only keeps a lost probe from running on.
  QTimer::singleShot(30000, &app, [&app] { app.exit(1); });
  return app.exec();
}
