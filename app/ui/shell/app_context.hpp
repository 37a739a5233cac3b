#pragma once
// The app-wide objects the screens share. Start-up makes them before the first screen; tests make their
// own, so no screen reaches for a global.
namespace zelk::app {

class AppSettings;
class AddressBook;
class ThumbStore;
class OpenSessions;
class HostController;
class HomeNav;

struct AppContext {
  AppSettings& settings;
  AddressBook& addressBook;
  ThumbStore& thumbs;
  OpenSessions& openSessions;
  HostController& hostCtl;
  HomeNav& homeNav;
};

}  // namespace zelk::app
