#pragma once
// What the shell and the home screen need from outside their own module: the screens that other parts
// of the app build (made on demand, owned by the given parent), the updater and the wake-up's reach.
// Tests pass stand-ins.
#include <functional>

#include <QWidget>

#include "core/test_mode.hpp"
#include "core/wake.hpp"

namespace zelk::app {

class AppUpdater;

struct ScreenFactory {
  // The session screen of an open tab; destroying it ends its session.
  std::function<QWidget*(int tabId, QWidget* parent)> session;
  // The remote-access page ("access") and the settings page ("settings").
  std::function<QWidget*(QWidget* parent)> hostPanel;
  std::function<QWidget*(QWidget* parent)> settings;
  // This computer's ID and password card beside the connect card; none: the connect card stands alone.
  std::function<QWidget*(QWidget* parent)> accessCard;
  // The update banner follows this updater; none: no banner.
  AppUpdater* updater = nullptr;
  // The banner's restart button: apply the update with a restart, then quit.
  std::function<void()> restartForUpdate;
  // How a device card's wake-up reaches the network; none: the system's sockets.
  std::function<WakeDeps()> wakeDeps;
  // Under automated tests the app leaves out the title bar, the banner, the access page and the host
  // badge.
  bool testMode = isTestMode();
};

}  // namespace zelk::app
